#include "core/agent/agent.h"

#include "core/agent/tools.h"
#include "core/engine/context_budget.h"
#include "core/engine/engine.h"
#include "core/engine/openai.h"
#include "core/engine/prompts.h"
#include "core/base/text.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>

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

void emit_tool_result(const EventSink& sink, const ToolRecord& record) {
  Event event{EventKind::tool_result, record.result, record.tool, record.arguments};
  event.ending = record.ending;
  emit(sink, event);
}

// How a call ended, from what it answered: refusals and errors have fixed openings.
ToolEnding ending_of(const std::string& result, bool stopped) {
  if (result.starts_with("BLOCKED_BY_USER")) return ToolEnding::declined;
  if (stopped) return ToolEnding::stopped;
  if (result.starts_with("ERR:") || result.starts_with("[FAIL")) return ToolEnding::failed;
  return ToolEnding::done;
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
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

namespace {

// The tool servers a turn may call: in agent mode, when they offer any tool.
const mcp::TurnTools* servers_for(const Turn& turn, const Hooks& hooks) {
  const mcp::TurnTools* servers = hooks.tool_servers;
  return turn.agent_mode && servers && !servers->tools.empty() ? servers : nullptr;
}

// What the turn's directives and tool calls run. After Stop nothing more runs or is
// written, not even the rest of a reply's directives.
directives::Toolbox toolbox_for(const Hooks& hooks, const mcp::TurnTools* servers) {
  directives::Toolbox toolbox;
  toolbox.notice = hooks.notice;
  const StopSignal* stop = hooks.stop;
  const auto stopped = [stop] { return stop && stop->is_set(); };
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
  if (servers) {
    toolbox.mcp = [servers](const std::string& argument) {
      const auto call = mcp::parse_directive("!mcp " + argument);
      if (!call->error.empty()) return call->error;
      const mcp::ExposedTool* tool = servers->find(call->server, call->tool);
      if (!tool) return "ERR: no tool " + call->tool + " on a running tool server " + call->server;
      return mcp::call_tool(*servers, *tool, call->arguments);
    };
  }
  return toolbox;
}

engine::ChatContext chat_context_for(const Turn& turn, const Hooks& hooks, const mcp::TurnTools* servers) {
  engine::ChatContext context;
  context.agent_mode = turn.agent_mode;
  context.lang = turn.lang;
  context.on_event = hooks.on_event;
  context.stop = hooks.stop;
  context.response = hooks.response;
  context.typed = turn.prompt;
  context.attachments_dir = turn.attachments_dir;
  if (servers) {
    context.tool_server_entries = mcp::openai_tool_entries(servers->tools);
    context.tool_server_prompt = mcp::directive_prompt(servers->tools, turn.lang);
  }
  return context;
}

// One turn's rounds: the messages so far, what the turn has done, and its tools.
class TurnRun {
 public:
  TurnRun(const Turn& turn, const Hooks& hooks)
      : turn_(turn),
        hooks_(hooks),
        servers_(servers_for(turn, hooks)),
        toolbox_(toolbox_for(hooks, servers_)),
        context_(chat_context_for(turn, hooks, servers_)),
        budget_(engine::context_budget(turn.model)) {
    messages_.push_back(
        make_message("user", turn.context.empty() ? turn.prompt : turn.context + "\n\n" + turn.prompt));
    fit_history(budget_);
    set_message_attachments(messages_.back(), turn.attachments);
  }

  RunResult run() {
    for (int round = 0; round < MAX_ROUNDS; ++round) {
      if (stopped()) return end_stopped();
      EngineReply reply = call_model();
      result_.notices.insert(result_.notices.end(), reply.notices.begin(), reply.notices.end());
      if (reply.stopped) {
        result_.text = std::move(reply.text);
        result_.stopped = true;
        return std::move(result_);
      }
      if (reply.failure) {
        // Nothing of a failed reply is carried out; the program words and shows the failure.
        result_.text = std::move(reply.text);
        result_.failure = std::move(reply.failure);
        return std::move(result_);
      }
      if (turn_.agent_mode && !reply.tool_calls.empty()) {
        if (!run_tool_calls(reply)) return end_stopped();
        continue;
      }
      AskBlock block = parse_ask(reply.text);
      result_.text = block.rest;
      if (block.question && hooks_.ask) {
        ask(block);
        continue;
      }
      if (turn_.agent_mode) {
        const Step step = run_directives();
        if (step == Step::stopped) return end_stopped();
        if (step == Step::ran) continue;
      }
      // Back ends that answer whole have shown nothing yet: the final text is shown
      // once, without the directives and questions it was taken from.
      if (!reply.streamed) emit_output(hooks_.on_event, result_.text);
      return std::move(result_);
    }
    return std::move(result_);
  }

 private:
  enum class Step { none, ran, stopped };

  bool stopped() const { return hooks_.stop && hooks_.stop->is_set(); }

  // Puts the newest of the history that fits `budget` before this turn's messages.
  void fit_history(long long budget) {
    std::size_t reserved = engine::estimate_message_tokens(make_message("system", engine::system_prompt(turn_.lang)));
    if (turn_.agent_mode) reserved += engine::estimate_tokens(engine::TOOLS_OPENAI.dump());
    for (auto m = messages_.begin() + static_cast<std::ptrdiff_t>(history_sent_); m != messages_.end(); ++m) {
      reserved += engine::estimate_message_tokens(*m);
    }
    engine::RequestMessages fitted = engine::request_messages(turn_.history, budget, reserved);
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(history_sent_));
    messages_.insert(messages_.begin(), std::make_move_iterator(fitted.messages.begin()),
                     std::make_move_iterator(fitted.messages.end()));
    history_sent_ = fitted.messages.size();
    result_.left_out = fitted.left_out;
  }

  EngineReply call_model() {
    EngineReply reply = call_model_once();
    if (!reply.failure || !engine::context_too_long(reply.failure)) return reply;
    // One more try with half the budget; after that the user is told in plain words.
    const long long half = budget_ / 2;
    if (!halved_) {
      halved_ = true;
      fit_history(half);
      reply = call_model_once();
    }
    if (reply.failure && engine::context_too_long(reply.failure)) {
      reply.failure = {FailureKind::context_too_long, static_cast<int>(std::min<long long>(half, std::numeric_limits<int>::max())),
                       turn_.model.name};
    }
    return reply;
  }

  EngineReply call_model_once() {
    if (hooks_.call_model) return hooks_.call_model(messages_);
    EngineReply reply = engine::chat(turn_.model, messages_, context_);
    // Later rounds answer tool results and answers, which are the last message.
    if (!reply.failure) context_.typed.clear();
    return reply;
  }

  // Keeps a call's record; `shown`: its result goes to the event sink too.
  void keep(ToolRecord record, bool shown = true) {
    if (shown) emit_tool_result(hooks_.on_event, record);
    record.result = ToolRecord::bounded(std::move(record.result));
    result_.tools.push_back(std::move(record));
  }

  // Whatever a stopped command would still have led to does not happen: the turn
  // ends with what it has and the stop mark.
  RunResult end_stopped() {
    result_.stopped = true;
    result_.text += engine::stop_mark(turn_.lang);
    return std::move(result_);
  }

  // The reply's native tool calls, each answered by a tool message. False: stopped.
  bool run_tool_calls(const EngineReply& reply) {
    json wire = json::array();
    for (const ToolCall& call : reply.tool_calls) wire.push_back(call.wire_record());
    ChatMessage assistant = make_message("assistant", reply.text);
    engine::attach_reasoning(assistant, reply, turn_.model);
    assistant["tool_calls"] = std::move(wire);
    messages_.push_back(std::move(assistant));
    for (const ToolCall& call : reply.tool_calls) {
      emit_tool_call(hooks_.on_event, call.name, call.arguments);
      const auto started = std::chrono::steady_clock::now();
      const mcp::ExposedTool* server_tool = servers_ ? servers_->find(call.name) : nullptr;
      std::string outcome = server_tool ? mcp::call_tool(*servers_, *server_tool, call.arguments)
                                        : directives::execute_tool(call.name, call.arguments, hooks_.consent, toolbox_);
      // An outcome can be a command's whole output: the record keeps it bounded, the
      // log and the message once each, and the text itself moves into the message.
      keep({call.id, call.name, call.arguments, outcome, ending_of(outcome, stopped()), ms_since(started)});
      result_.log.emplace_back(call.name, outcome);
      ChatMessage tool_message = make_message("tool", "");
      tool_message["tool_call_id"] = call.id;
      // Set last: a member added after it would make the message copy it while growing.
      tool_message["content"] = std::move(outcome);
      messages_.push_back(std::move(tool_message));
      if (stopped()) return false;
    }
    return true;
  }

  // The reply's question goes to the user; the answer is the next message.
  void ask(const AskBlock& block) {
    json arguments = json::object();
    arguments["question"] = *block.question;
    arguments["options"] = block.options;
    emit_tool_call(hooks_.on_event, "ask_user", arguments);
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = hooks_.ask(*block.question, block.options, block.rest);
    keep({"ask_" + std::to_string(result_.tools.size()), "ask_user", std::move(arguments), kAnswerPrefix + answer,
          ToolEnding::done, ms_since(started)});
    messages_.push_back(make_message("user", kAnswerPrefix + answer));
  }

  // The directives of the reply's text, their results the next message.
  Step run_directives() {
    std::vector<directives::ActionDetail> details;
    auto [processed, pairs] = directives::parse_directives(result_.text, hooks_.consent, toolbox_, &details);
    result_.text = std::move(processed);
    for (std::size_t i = 0; i < pairs.size() && i < details.size(); ++i) {
      const bool last = i + 1 == pairs.size();
      ToolRecord record{"directive_" + std::to_string(result_.tools.size()), pairs[i].first, details[i].arguments,
                        pairs[i].second, ending_of(pairs[i].second, last && stopped()), details[i].ms};
      // After Stop the turn ends without showing what its last directives did.
      if (!stopped()) emit_tool_call(hooks_.on_event, record.tool, record.arguments);
      keep(std::move(record), !stopped());
    }
    if (stopped()) {
      result_.text.clear();
      result_.log.insert(result_.log.end(), std::make_move_iterator(pairs.begin()),
                         std::make_move_iterator(pairs.end()));
      return Step::stopped;
    }
    if (pairs.empty()) return Step::none;
    // Outcomes can be commands' outputs: each is copied into the message once.
    std::string results = "[tool results]\n";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) results += '\n';
      results += pairs[i].second;
    }
    result_.log.insert(result_.log.end(), std::make_move_iterator(pairs.begin()),
                       std::make_move_iterator(pairs.end()));
    messages_.push_back(make_message("assistant", result_.text));
    ChatMessage results_message = make_message("user", "");
    results_message["content"] = std::move(results);
    messages_.push_back(std::move(results_message));
    return Step::ran;
  }

  const Turn& turn_;
  const Hooks& hooks_;
  const mcp::TurnTools* servers_;
  directives::Toolbox toolbox_;
  engine::ChatContext context_;
  const long long budget_;
  bool halved_ = false;              // the one try at half the budget is used
  std::vector<ChatMessage> messages_;  // what the next request sends
  std::size_t history_sent_ = 0;     // how many of them come from the history
  RunResult result_;
};

}  // namespace

RunResult run(const Turn& turn, const Hooks& hooks) { return TurnRun(turn, hooks).run(); }

}  // namespace quindle::agent
