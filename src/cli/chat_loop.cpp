#include "cli/chat_loop.h"

#include "cli/strings.h"
#include "core/agent.h"
#include "core/console.h"
#include "core/text.h"

namespace quindle::cli {

namespace {

constexpr std::size_t kToolArgsShown = 200;
constexpr std::size_t kToolResultShown = 600;

}  // namespace

void EventPrinter::operator()(const Event& event) {
  streamed_ = true;
  const std::string& kind = event.kind;
  std::string out;
  if (kind == "think_start") {
    out = tr(lang_, "ev_think");
  } else if (kind == "think" || kind == "out") {
    out = event.text;
  } else if (kind == "think_end" || kind == "out_end") {
    out = "\n";
  } else if (kind == "tool_call") {
    out = "\n" + tr(lang_, "ev_tool") + event.name;
    if (event.arguments.is_object() && !event.arguments.empty()) {
      out += "  " + text::cut(jsonutil::dump_readable(event.arguments), kToolArgsShown);
    }
  } else if (kind == "tool_result") {
    out = "\n" + format(lang_, "ev_result", {event.name}) + text::cut(event.text, kToolResultShown);
  } else if (kind == "out_start") {
    out = "\n" + tr(lang_, "ev_out");
  }
  console::write(out);
}

void chat_loop(ChatState state) {
  const std::string& lang = state.lang;
  auto say = [&](std::string_view key) { console::write(tr(lang, key) + "\n"); };

  for (;;) {
    const console::ReadResult read = console::read_line(tr(lang, "prompt"));
    if (!read.ok()) {
      console::write("\n");
      say("bye");
      return;
    }
    const std::string line = text::trim(read.line);
    if (line.empty()) continue;

    if (line == "/exit") {
      say("bye");
      return;
    }
    if (line == "/agent") {
      state.agent_mode = !state.agent_mode;
      say(state.agent_mode ? "agent_on" : "agent_off");
      continue;
    }
    if (line == "/clear") {
      state.history.clear();
      state.recall_context.clear();
      say("cleared");
      continue;
    }

    bool streamed = false;
    agent::RunOptions options;
    options.context = state.recall_context;
    options.on_event = EventPrinter(lang, streamed);
    options.ask_q = [](const std::string& q, const std::vector<std::string>& opts, const std::string& note) {
      return agent::ask_question(q, opts, note);
    };
    const agent::RunResult result =
        agent::run(state.model, state.history, line, state.agent_mode, lang, options);
    state.history.push_back(make_message("user", line));
    state.history.push_back(make_message("assistant", result.text));
    if (!streamed) console::write("\n" + result.text + "\n");
  }
}

}  // namespace quindle::cli
