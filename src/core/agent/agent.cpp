#include "core/agent/agent.h"

#include "core/agent/tools.h"
#include "core/engine/engine.h"
#include "core/engine/openai.h"
#include "core/engine/prompts.h"
#include "core/base/text.h"

#include <iterator>

namespace quindle::agent {

namespace {

constexpr const char* kAnswerPrefix = "[用户回答] ";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

void emit(const EventSink& sink, Event event) {
  if (sink) sink(event);
}

void emit_output(const EventSink& sink, const std::string& text) {
  emit(sink, Event{EventKind::out_start, "", "", json::object()});
  emit(sink, Event{EventKind::out, text, "", json::object()});
  emit(sink, Event{EventKind::out_end, "", "", json::object()});
}

void emit_tool_call(const EventSink& sink, const std::string& name, json arguments) {
  emit(sink, Event{EventKind::tool_call, "", name, std::move(arguments)});
}

void emit_tool_result(const EventSink& sink, const std::string& name, const std::string& result) {
  emit(sink, Event{EventKind::tool_result, result, name, json::object()});
}

}  // namespace

AskBlock parse_ask(const std::string& text) {
  AskBlock block;
  bool open = false;
  std::vector<std::string> rest;
  for (const std::string& line : split_lines(text)) {
    const std::string t = text::trim(line);
    if (t == "!ask" || t.starts_with("!ask ")) {
      open = true;
      std::string question = text::trim(std::string_view(t).substr(4));
      if (!question.empty()) block.question = question;
      continue;
    }
    if (!open) {
      rest.push_back(line);
      continue;
    }
    if (t.starts_with("q:")) {
      block.question = text::trim(std::string_view(t).substr(2));
    } else if (t.starts_with("opt:")) {
      block.options.push_back(text::trim(std::string_view(t).substr(4)));
    } else if (t.empty() && block.question) {
      open = false;
    } else if (t.starts_with("!")) {
      open = false;
      rest.push_back(line);
    } else if (!block.question) {
      block.question = t;
    }
  }
  block.rest = join(rest, "\n");
  if (!block.question) block.options.clear();
  return block;
}

RunResult run(const ModelConfig& model_cfg, const std::vector<ChatMessage>& history, const std::string& prompt,
              bool agent_mode, Lang lang, const ConsentFn& ask, const AskFn& ask_q,
              const RunOptions& options) {
  std::vector<ChatMessage> messages = history;
  messages.push_back(
      make_message("user", options.context.empty() ? prompt : options.context + "\n\n" + prompt));

  const EventSink& sink = options.on_event;
  directives::Toolbox toolbox;
  toolbox.notice = options.notice;
  const StopSignal* stop = options.stop;
  const auto stopped = [stop] { return stop && stop->is_set(); };
  // After Stop nothing more runs or is written, not even the rest of a reply's directives.
  const std::string not_run = "ERR: stopped before it ran";
  toolbox.run_cmd = [stop, stopped, not_run](const std::string& command) {
    return stopped() ? not_run : tools::run_cmd(command, tools::COMMAND_TIME_LIMIT, stop);
  };
  toolbox.run_powershell = [stop, stopped, not_run](const std::string& script) {
    return stopped() ? not_run : tools::run_powershell(script, tools::COMMAND_TIME_LIMIT, stop);
  };
  toolbox.write_file = [stopped, not_run](const std::string& path, const std::string& content) {
    return stopped() ? not_run : tools::write_file(path, content);
  };

  engine::ChatContext chat_context;
  chat_context.agent_mode = agent_mode;
  chat_context.lang = lang;
  chat_context.on_event = sink;
  chat_context.stop = options.stop;
  chat_context.response = options.resp_holder;
  chat_context.typed = prompt;
  const mcp::TurnTools* servers = agent_mode && options.tool_servers && !options.tool_servers->tools.empty()
                                      ? options.tool_servers
                                      : nullptr;
  if (servers) {
    chat_context.tool_server_entries = mcp::openai_tool_entries(servers->tools);
    chat_context.tool_server_prompt = mcp::directive_prompt(servers->tools, lang);
    toolbox.mcp = [servers](const std::string& argument) {
      const auto call = mcp::parse_directive("!mcp " + argument);
      if (!call->error.empty()) return call->error;
      const mcp::ExposedTool* tool = servers->find(call->server, call->tool);
      if (!tool) return "ERR: no tool " + call->tool + " on a running tool server " + call->server;
      return mcp::call_tool(*servers, *tool, call->arguments);
    };
  }
  auto call_model = [&]() -> EngineReply {
    if (options.call_model) return options.call_model(messages);
    EngineReply reply = engine::chat(model_cfg, messages, chat_context);
    // Later rounds answer tool results and answers, which are the last message.
    chat_context.typed.clear();
    return reply;
  };
  // Whatever a stopped command would still have led to does not happen: the turn
  // ends with what it has and the stop mark.
  const auto end_stopped = [&](RunResult& result) {
    result.stopped = true;
    result.text += engine::stop_mark(lang);
    return std::move(result);
  };

  RunResult result;
  bool streamed = false;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    if (stopped()) return end_stopped(result);
    EngineReply reply = call_model();
    streamed = reply.streamed;
    if (reply.stopped) {
      result.text = reply.text;
      result.stopped = true;
      return result;
    }
    if (reply.failure) {
      // A failure is the turn's reply as it stands: nothing in it is carried out.
      result.text = std::move(reply.text);
      result.failure = std::move(reply.failure);
      if (!streamed) emit_output(sink, result.text);
      return result;
    }

    if (agent_mode && !reply.tool_calls.empty()) {
      json wire = json::array();
      for (const ToolCall& call : reply.tool_calls) wire.push_back(call.wire_record());
      ChatMessage assistant = make_message("assistant", reply.text);
      engine::attach_reasoning(assistant, reply, model_cfg);
      assistant["tool_calls"] = std::move(wire);
      messages.push_back(std::move(assistant));
      for (const ToolCall& call : reply.tool_calls) {
        emit_tool_call(sink, call.name, call.arguments);
        const mcp::ExposedTool* server_tool = servers ? servers->find(call.name) : nullptr;
        std::string outcome = server_tool ? mcp::call_tool(*servers, *server_tool, call.arguments)
                                          : directives::execute_tool(call.name, call.arguments, ask, toolbox);
        // An outcome can be a command's whole output: at most one extra copy at a time,
        // and the text itself moves into the message.
        emit_tool_result(sink, call.name, outcome);
        result.log.emplace_back(call.name, outcome);
        ChatMessage tool_message = make_message("tool", "");
        tool_message["tool_call_id"] = call.id;
        // Set last: a member added after it would make the message copy it while growing.
        tool_message["content"] = std::move(outcome);
        messages.push_back(std::move(tool_message));
        if (stopped()) return end_stopped(result);
      }
      continue;
    }

    AskBlock block = parse_ask(reply.text);
    result.text = block.rest;
    if (block.question && ask_q) {
      json arguments = json::object();
      arguments["question"] = *block.question;
      arguments["options"] = block.options;
      emit_tool_call(sink, "ask_user", std::move(arguments));
      const std::string answer = ask_q(*block.question, block.options, block.rest);
      emit_tool_result(sink, "ask_user", kAnswerPrefix + answer);
      messages.push_back(make_message("user", kAnswerPrefix + answer));
      continue;
    }

    if (agent_mode) {
      auto [processed, pairs] = directives::parse_directives(result.text, ask, toolbox);
      result.text = std::move(processed);
      if (stopped()) {
        result.text.clear();
        result.log.insert(result.log.end(), std::make_move_iterator(pairs.begin()),
                          std::make_move_iterator(pairs.end()));
        return end_stopped(result);
      }
      if (!pairs.empty()) {
        // Outcomes can be commands' outputs: each is copied into the message once.
        std::string results = "[tool results]\n";
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          emit_tool_call(sink, pairs[i].first, json::object());
          emit_tool_result(sink, pairs[i].first, pairs[i].second);
          if (i > 0) results += '\n';
          results += pairs[i].second;
        }
        result.log.insert(result.log.end(), std::make_move_iterator(pairs.begin()),
                          std::make_move_iterator(pairs.end()));
        messages.push_back(make_message("assistant", result.text));
        ChatMessage results_message = make_message("user", "");
        results_message["content"] = std::move(results);
        messages.push_back(std::move(results_message));
        continue;
      }
    }

    // Back ends that answer whole have shown nothing yet: the final text is shown
    // once, without the directives and questions it was taken from.
    if (!streamed) emit_output(sink, result.text);
    return result;
  }
  return result;
}

}  // namespace quindle::agent
