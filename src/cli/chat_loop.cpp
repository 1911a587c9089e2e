#include "cli/chat_loop.h"

#include "cli/cloud_command.h"
#include "cli/startup.h"
#include "cli/strings.h"
#include "cli/tool_servers.h"
#include "cli/turn_interrupt.h"
#include "core/agent/conversation.h"
#include "cli/console.h"
#include "cli/export_command.h"
#include "cli/docs_command.h"
#include "cli/prompts.h"
#include "core/state/config.h"
#include "core/state/history.h"
#include "core/engine/prompts.h"
#include "core/platform/http.h"
#include "core/state/quota.h"
#include "core/base/text.h"

namespace quindle::cli {

namespace {

constexpr std::size_t kToolArgsShown = 200;
constexpr std::size_t kToolResultShown = 600;

void say(const std::string& line) { console::write(line + "\n"); }

std::string system_text(Lang lang, const ModelConfig& model) {
  return engine::system_prompt(lang) + "\n模型: " + model.name;
}

// The console's memory and accounting around the prompt loop.
class ChatSession {
 public:
  ChatSession(std::string base, const ModelConfig& model, const auth::SessionInfo& info, Lang lang)
      : base_(std::move(base)), tool_servers_(base_, lang), docs_(base_, lang) {
    state_.model = model;
    state_.account = info;
    state_.lang = lang;
  }

  void run() {
    recall_chars_ = config::recall_chars(load_config(base_));
    state_.topic = history::safe_topic(state_.model.name);
    state_.recall_context = history::load_topic(text::to_path(base_), state_.topic, recall_chars_);
    state_.transcript = history::new_session(text::to_path(base_), state_.topic, system_text(lang(), state_.model));
    print_header(state_.account, state_.model, lang());
    if (!state_.recall_context.empty()) say_topic_set();

    for (;;) {
      const console::ReadResult read = console::read_line(tr(lang(), "prompt"));
      if (!read.ok()) {
        console::write("\n");
        say(tr(lang(), "bye"));
        return;
      }
      const std::string line = text::trim(read.line);
      if (line.empty()) continue;
      if (!handle(line)) return;
    }
  }

 private:
  Lang lang() const { return state_.lang; }

  // One line at the prompt; false when the loop ends.
  bool handle(const std::string& line) {
    if (line == "/reset-account-data") {
      if (reset_account(base_, load_config(base_), state_.account, lang())) say(tr(lang(), "bye"));
      return false;
    }
    if (line == "/exit") {
      say(tr(lang(), "bye"));
      return false;
    }
    if (line == "/model") {
      switch_model();
    } else if (line == "/agent") {
      state_.agent_mode = !state_.agent_mode;
      say(tr(lang(), state_.agent_mode ? "agent_on" : "agent_off"));
    } else if (line == "/clear") {
      state_.history.clear();
      state_.recall_context.clear();
      say(tr(lang(), "cleared"));
    } else if (line == "/whoami") {
      const std::string& email = state_.account.email;
      say(format(lang(), "whoami", {state_.account.user, email.empty() ? "未绑定" : email}));
    } else if (line == "/topics") {
      list_topics();
    } else if (line.starts_with("/topic ")) {
      switch_topic(line.substr(7));
    } else if (line == "/recall") {
      recall();
    } else if (line == "/cloud" || line.starts_with("/cloud ")) {
      cloud_command(base_, line.substr(6), lang());
    } else if (line == "/export" || line.starts_with("/export ")) {
      export_topic(base_, state_.topic, state_.model.name, lang(), line.substr(7));
    } else if (tool_servers_.command(line, state_.topic)) {
    } else if (docs_.command(line, state_.topic)) {
    } else {
      turn(line);
    }
    return true;
  }

  std::string recall_length() const {
    return std::to_string(text::length(state_.recall_context));
  }

  void say_topic_set() { say(format(lang(), "topic_set", {state_.topic, recall_length()})); }

  void say_topic_state() {
    if (state_.recall_context.empty()) {
      say(format(lang(), "topic_empty", {state_.topic}));
    } else {
      say_topic_set();
    }
  }

  void enter_topic(const std::string& topic) {
    state_.topic = topic;
    state_.recall_context = history::load_topic(text::to_path(base_), topic, recall_chars_);
    state_.transcript = history::new_session(text::to_path(base_), topic, system_text(lang(), state_.model));
  }

  void switch_model() {
    const std::optional<ModelConfig> chosen = select_model(base_, load_config(base_), "", lang());
    if (!chosen) return;  // input ended at the menu: keep the current model
    state_.model = *chosen;
    enter_topic(history::safe_topic(state_.model.name));
    say(format(lang(), "switched", {state_.model.name}));
    say_topic_state();
  }

  void switch_topic(const std::string& name) {
    const std::string topic = history::safe_topic(text::trim(name));
    if (topic == "default") {
      say(tr(lang(), "topic_invalid"));
      return;
    }
    enter_topic(topic);
    say_topic_state();
  }

  void recall() {
    state_.recall_context = history::load_topic(text::to_path(base_), state_.topic, recall_chars_);
    if (state_.recall_context.empty()) {
      say(format(lang(), "topic_empty", {state_.topic}));
    } else {
      say(format(lang(), "recall_loaded", {state_.topic, recall_length()}));
    }
  }

  void list_topics() {
    const std::vector<std::string> topics = history::list_topics(base_);
    if (topics.empty()) {
      say(tr(lang(), "topics_none"));
      return;
    }
    std::string joined;
    for (const std::string& topic : topics) joined += (joined.empty() ? "" : ", ") + topic;
    say(tr(lang(), "topics_list") + " " + joined);
  }

  void turn(const std::string& line) {
    const conversation::Conversation talk({text::to_path(base_), state_.account.user});
    conversation::Turn turn{state_.model, state_.history, line, state_.recall_context, state_.agent_mode, lang()};
    if (const conversation::Quota quota = talk.quota(turn.model); quota.exhausted()) {
      say(format(lang(), "fs_limit", {std::to_string(quota.used), std::to_string(*quota.limit)}));
      return;
    }
    const std::optional<documents::Lookup> lookup = docs_.look_up(state_.topic, line);
    if (lookup) turn.context = documents::with_sources(lookup->sources, turn.context, lang());

    bool streamed = false;
    const http::BeforeWait flush_before_wait([] { console::flush(); });
    TurnInterrupt interrupt;
    conversation::Hooks hooks;
    // An abandoned turn shows nothing more: what its rounds still report (a killed
    // command, the model's closing words) belongs to a turn that is not kept.
    // One printer for the turn, whichever copy of the hook reports: it remembers where
    // the line stands and holds the reply being drawn.
    EventPrinter printer(lang(), streamed);
    hooks.on_event = [&interrupt, &printer](const Event& event) {
      if (!interrupt.interrupted()) printer(event);
    };
    hooks.consent = [this](const ConsentRequest& request) { return ask_consent(request, lang()); };
    hooks.ask = ask_question;
    hooks.word_failure = [this](const Failure& failure) { return failure_text(lang(), failure); };
    hooks.notice = [this](const ConsentRequest& request) { show_notice(request, lang()); };
    hooks.stop = &interrupt.stop_signal();
    hooks.response = &interrupt.response_holder();
    if (state_.agent_mode) hooks.tool_servers = tool_servers_.prepare(state_.topic, hooks.stop);
    conversation::Outcome outcome = conversation::Conversation::run(turn, hooks);
    if (interrupt.finish()) {
      // Ended by SIGTERM or SIGHUP: the loop ends as at end of input.
      if (console::terminating()) return;
      outcome.ending = conversation::Ending::abandoned;
      console::write("\n" + tr(lang(), "interrupted") + "\n");
    }

    const conversation::Quota quota = talk.keep(turn, outcome, {&state_.history, state_.transcript, ""});
    if (!outcome.kept()) return;
    if (quota.limit) say(format(lang(), "fs_used", {std::to_string(quota.used), std::to_string(*quota.limit)}));
    if (!streamed) console::write("\n" + outcome.reply + "\n");
    if (lookup) docs_.print_cited(outcome.reply, *lookup);
  }

  const std::string base_;
  ToolServers tool_servers_;
  DocsCommand docs_;
  ChatState state_;
  std::size_t recall_chars_ = 0;
};

}  // namespace

void EventPrinter::operator()(const Event& event) {
  streamed_ = true;
  if (console::styled()) {
    print_styled(event);
    return;
  }
  const EventKind kind = event.kind;
  std::string out;
  if (kind == EventKind::think_start) {
    out = tr(lang_, "ev_think");
  } else if (kind == EventKind::think || kind == EventKind::out) {
    // Pieces wait for the next network wait or section event, which flush them.
    console::write_later(event.text);
    return;
  } else if (kind == EventKind::think_end || kind == EventKind::out_end) {
    out = "\n";
  } else if (kind == EventKind::tool_call) {
    out = "\n" + tr(lang_, "ev_tool") + event.name;
    if (event.arguments.is_object() && !event.arguments.empty()) {
      out += "  " + text::cut(jsonutil::dump_readable(event.arguments), kToolArgsShown);
    }
  } else if (kind == EventKind::tool_result) {
    out = "\n" + format(lang_, "ev_result", {event.name}) + text::cut(event.text, kToolResultShown);
  } else if (kind == EventKind::out_start) {
    out = "\n" + tr(lang_, "ev_out");
  }
  console::write(out);
}

void EventPrinter::emit(const std::string& text, bool later) {
  if (text.empty()) return;
  if (later) {
    console::write_later(text);
  } else {
    console::write(text);
  }
  at_line_start_ = text.back() == '\n';
}

void EventPrinter::print_styled(const Event& event) {
  const EventKind kind = event.kind;
  const std::string new_line = at_line_start_ ? "" : "\n";
  if (kind == EventKind::think_start) {
    emit(new_line + tr(lang_, "ev_think"));
  } else if (kind == EventKind::think) {
    if (!event.text.empty()) {
      console::write_later("\x1b[2m" + event.text + "\x1b[0m");
      at_line_start_ = event.text.back() == '\n';
    }
  } else if (kind == EventKind::out) {
    if (reply_) {
      emit(reply_->add(event.text), true);
    } else {
      emit(event.text, true);
    }
  } else if (kind == EventKind::think_end) {
    emit("\n");
  } else if (kind == EventKind::out_end) {
    std::string out;
    if (reply_) {
      out = reply_->finish();
      if (!reply_->drew_lines()) out += "\n";
      reply_.reset();
    } else {
      out = "\n";
    }
    console::write(out);
    at_line_start_ = true;
  } else if (kind == EventKind::tool_call) {
    std::string out = "\n" + tr(lang_, "ev_tool") + event.name;
    if (event.arguments.is_object() && !event.arguments.empty()) {
      out += "  " + text::cut(jsonutil::dump_readable(event.arguments), kToolArgsShown);
    }
    emit(out);
  } else if (kind == EventKind::tool_result) {
    emit("\n" + format(lang_, "ev_result", {event.name}) + text::cut(event.text, kToolResultShown));
  } else if (kind == EventKind::out_start) {
    const std::string prefix = tr(lang_, "ev_out");
    const console::TerminalSize size = console::terminal_size();
    reply_.emplace(TerminalLayout{size.columns, size.rows, static_cast<int>(text::display_width(prefix)),
                                  tr(lang_, "code_title")});
    emit("\n" + prefix);
    at_line_start_ = false;
  }
}

bool reset_account(const std::string& base, json cfg, const auth::SessionInfo& info, Lang lang) {
  say(format(lang, "reset_warn", {info.user}));
  const console::ReadResult confirm = console::read_line(tr(lang, "reset_confirm"));
  if (!confirm.ok()) {
    console::write("\n");
    say(tr(lang, "reset_cancel"));
    return false;
  }
  const std::string answer = text::to_lower(text::trim(confirm.line));
  if (answer != "yes" && answer != "y") {
    say(tr(lang, "reset_cancel"));
    return false;
  }
  const console::ReadResult verify = console::read_line(format(lang, "reset_verify", {info.user}));
  if (!verify.ok()) {
    console::write("\n");
    say(tr(lang, "reset_cancel"));
    return false;
  }
  if (text::trim(verify.line) != info.user) {
    say(tr(lang, "reset_mismatch"));
    return false;
  }
  cfg.erase("session");
  save_config(base, cfg);
  quota::reset_user(text::to_path(base), info.user);
  say(format(lang, "reset_done", {info.user}));
  return true;
}

void chat_loop(const std::string& base, const ModelConfig& model, const auth::SessionInfo& info,
               Lang lang) {
  ChatSession(base, model, info, lang).run();
}

}  // namespace quindle::cli
