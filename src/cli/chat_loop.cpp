/*
 * Runs the console conversation: a line read at the prompt goes either to a command or to the
 * model as a turn, until a command or the end of input leaves the loop. Commands and turns work on
 * one shared state: the topic with its transcript, the message tree and the recalled context. A
 * turn collects what is pending, is checked for refusals, streams its events through one printer
 * and is then recorded. The number of the newest recorded turn decides whether it can be retried
 * or edited, and it must be dropped whenever a new transcript starts.
 */
#include "cli/chat_loop.h"

#include "cli/attach_command.h"
#include "cli/cloud_command.h"
#include "cli/commands.h"
#include "cli/startup.h"
#include "cli/strings.h"
#include "cli/tool_servers.h"
#include "cli/turn_interrupt.h"
#include "core/agent/conversation.h"
#include "core/agent/directives.h"
#include "cli/console.h"
#include "cli/export_command.h"
#include "cli/docs_command.h"
#include "cli/prompts.h"
#include "core/engine/attachment_parts.h"
#include "core/state/attachments/store.h"
#include "core/state/config.h"
#include "core/state/history.h"
#include "core/state/search.h"
#include "core/engine/prompts.h"
#include "core/platform/http.h"
#include "core/state/quota.h"
#include "core/base/text.h"

namespace quindle::cli {

namespace {

// Limits for what the screen shows of a call's arguments and of its result; the event itself is
// const here and keeps its full text.
constexpr std::size_t kToolArgsShown = 200;
constexpr std::size_t kToolResultShown = 600;

void say(const std::string& line) { console::write(line + "\n"); }

// The line after a tool call: its result, or for a call the user declined what was not run
// (the model still gets its refusal).
// `shown` makes the server's text safe for where it goes (a terminal gets visible controls).
std::string result_line(Lang lang, const Event& event, std::string (*shown)(std::string_view) = nullptr) {
  const auto as_shown = [shown](std::string_view s) { return shown ? shown(s) : std::string(s); };
  const std::string name = as_shown(event.name);
  // Cut first and made visible second, so the limit counts the server's own text and not the
  // longer spelling of its control characters.
  const std::string result = as_shown(text::cut(event.text, kToolResultShown));
  switch (event.ending) {
    case ToolEnding::declined: return format(lang, "ev_declined", {as_shown(tool_subject(event.arguments))});
    case ToolEnding::failed: return format(lang, "ev_failed", {name}) + result;
    case ToolEnding::stopped: return format(lang, "ev_stopped", {name}) + result;
    // An ordinary end leaves the switch for the general line below.
    case ToolEnding::done: break;
  }
  return format(lang, "ev_result", {name}) + result;
}

// The console's memory and accounting around the prompt loop.
class ChatSession {
 public:
  // The commands added here capture this, so the session must stay at the address where it was
  // built.
  ChatSession(std::string base, const ModelConfig& model, const auth::SessionInfo& info, Lang lang,
              std::size_t recall_chars)
      : base_(std::move(base)),
        topics_(history::account_root(text::to_path(base_), info.user)),
        tool_servers_(base_, lang),
        attachments_(base_, lang),
        docs_(base_, lang),
        recall_chars_(recall_chars) {
    state_.model = model;
    state_.account = info;
    state_.lang = lang;
    add_commands();
  }

  // Starts in the topic named after the model. The topic has to be set before the context is
  // loaded and the transcript is opened, since both go by its name. Files from the command line
  // are attached last, so their messages appear below the header.
  void run(const std::vector<std::string>& files) {
    state_.topic = history::safe_topic(state_.model.name);
    state_.recall_context = history::load_topic(topics_, state_.topic, recall_chars_);
    new_transcript();
    print_header(state_.account, state_.model, lang(), commands_.names());
    if (!state_.recall_context.empty()) say_topic_set();
    attachments_.attach(files);

    const console::Completer complete = [this](std::string_view before) { return commands_.complete(before); };
    for (;;) {
      const console::ReadResult read = console::read_line(tr(lang(), "prompt"), console::Recall::Keep, complete);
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
    // Commands are recognised first, so an unknown command name is reported here and never sent to
    // the model as a prompt.
    if (const std::optional<CommandLine> typed = command_line(line)) {
      const Command* command = commands_.find(typed->name);
      if (command == nullptr) {
        say(format(lang(), "unknown_command", {typed->name}));
        return true;
      }
      // Next::leave becomes false, which ends run's loop.
      return command->run(typed->argument) == Next::prompt;
    }
    // Outside agent mode a directive gets a hint and is not sent; in agent mode it goes on as an
    // ordinary turn.
    if (!state_.agent_mode && directives::is_directive(line)) {
      say(tr(lang(), "agent_hint"));
      return true;
    }
    turn(line);
    return true;
  }

  // Adds a command that takes no argument.
  void add_plain(std::string name, std::string help_key, std::function<Next()> run) {
    // The wrapper drops whatever was typed after the name, so these commands run the same with or
    // without trailing words.
    commands_.add({std::move(name), "", std::move(help_key), [run = std::move(run)](const std::string&) { return run(); },
                   {}});
  }

  void add_commands() {
    add_plain("/help", "help_help", [this] {
      console::write(tr(lang(), "help_title") + "\n" + commands_.help(lang()));
      return Next::prompt;
    });
    add_plain("/exit", "help_exit", [this] {
      say(tr(lang(), "bye"));
      return Next::leave;
    });
    commands_.add({"/model", "[MODEL]", "help_model",
                   [this](const std::string& name) {
                     switch_model(name);
                     return Next::prompt;
                   },
                   [this](std::string_view typed) { return starting_with(model_ids(), typed); }});
    add_plain("/agent", "help_agent", [this] {
      state_.agent_mode = !state_.agent_mode;
      say(tr(lang(), state_.agent_mode ? "agent_on" : "agent_off"));
      return Next::prompt;
    });
    add_plain("/clear", "help_clear", [this] {
      state_.history = {};
      // With no last turn, /retry and /edit have nothing to work on. user_blocks_ goes on
      // counting, because the same transcript stays open and its earlier blocks are still in it.
      last_turn_block_ = 0;
      state_.recall_context.clear();
      say(tr(lang(), "cleared"));
      return Next::prompt;
    });
    add_plain("/whoami", "help_whoami", [this] {
      const std::string& email = state_.account.email;
      say(format(lang(), "whoami", {state_.account.user, email.empty() ? "未绑定" : email}));
      return Next::prompt;
    });
    commands_.add({"/topic", "[NAME]", "help_topic",
                   [this](const std::string& name) {
                     switch_topic(name);
                     return Next::prompt;
                   },
                   [this](std::string_view typed) { return starting_with(history::list_topics(topics_), typed); }});
    add_plain("/topics", "help_topics", [this] {
      list_topics();
      return Next::prompt;
    });
    add_plain("/recall", "help_recall", [this] {
      recall();
      return Next::prompt;
    });
    commands_.add({"/retry", "[MODEL]", "help_retry",
                   [this](const std::string& name) {
                     retry(name);
                     return Next::prompt;
                   },
                   [this](std::string_view typed) { return starting_with(model_ids(), typed); }});
    add_plain("/edit", "help_edit", [this] {
      edit();
      return Next::prompt;
    });
    commands_.add({"/fork", "NAME", "help_fork", [this](const std::string& name) {
                     fork(name);
                     return Next::prompt;
                   }, {}});
    commands_.add({"/search", "WORDS", "help_search", [this](const std::string& words) {
                     search(words);
                     return Next::prompt;
                   }, {}});
    commands_.add({"/attach", "PATH...", "help_attach",
                   [this](const std::string& paths) {
                     attachments_.attach_line(paths);
                     return Next::prompt;
                   },
                   complete_file_name});
    add_plain("/attachments", "help_attachments", [this] {
      attachments_.list();
      return Next::prompt;
    });
    commands_.add({"/detach", "N|all", "help_detach",
                   [this](const std::string& which) {
                     attachments_.detach(which);
                     return Next::prompt;
                   },
                   [](std::string_view typed) { return starting_with({"all"}, typed); }});
    commands_.add({"/export", "[FILE]", "help_export", [this](const std::string& file) {
                     export_topic(base_, topics_, state_.topic, state_.model.name, lang(), file);
                     return Next::prompt;
                   }, {}});
    commands_.add({"/cloud", "[add | edit N | remove N]", "help_cloud",
                   [this](const std::string& argument) {
                     cloud_command(base_, argument, lang());
                     return Next::prompt;
                   },
                   [](std::string_view typed) { return starting_with({"add", "edit ", "remove "}, typed); }});
    commands_.add({"/mcp", "[revoke | secret | enable | disable | reload]", "help_mcp",
                   [this](const std::string& argument) {
                     // The name is put back in front because command expects the whole line:
                     // "reload" is passed on as "/mcp reload", and an empty argument as plain
                     // "/mcp".
                     tool_servers_.command(argument.empty() ? "/mcp" : "/mcp " + argument, state_.topic);
                     return Next::prompt;
                   },
                   [this](std::string_view typed) { return tool_servers_.complete(typed); }});
    commands_.add({"/docs", "[add NAME FOLDER | on NAME | off | update [NAME] | remove NAME]", "help_docs",
                   [this](const std::string& argument) {
                     docs_.command(argument, state_.topic);
                     return Next::prompt;
                   },
                   [](std::string_view typed) {
                     // Words that need something after them end in a blank, so typing can go on at
                     // once; "off" stands alone, and the name after "update" is optional.
                     return starting_with({"add ", "on ", "off", "update", "remove "}, typed);
                   }});
    commands_.add({"/lang", "zh|en", "help_lang",
                   [this](const std::string& code) {
                     switch_lang(code);
                     return Next::prompt;
                   },
                   [](std::string_view typed) { return starting_with({"zh", "en"}, typed); }});
    // The program ends after the question either way: a cancelled reset says why and goes.
    add_plain("/reset-account-data", "help_reset", [this] {
      if (reset_account(base_, load_config(base_), state_.account, lang())) say(tr(lang(), "bye"));
      return Next::leave;
    });
  }

  // The configuration is loaded at each call and not kept, so models saved during the session
  // appear at the next Tab.
  std::vector<std::string> model_ids() const {
    std::vector<std::string> ids;
    for (const ModelConfig& model : available_models(base_, load_config(base_))) ids.push_back(model.id);
    return ids;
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

  // Changes where turns are recorded and what is recalled, but leaves the message tree alone: the
  // next turn still continues the conversation on screen. The topic must be set first, because
  // new_transcript opens its session under state_.topic.
  void enter_topic(const std::string& topic) {
    state_.topic = topic;
    state_.recall_context = history::load_topic(topics_, topic, recall_chars_);
    new_transcript();
  }

  void new_transcript() {
    state_.transcript = history::new_session(topics_, state_.topic, transcript_system_text(lang(), state_.model));
    // Both numbers count blocks within one transcript. Kept across a change, last_turn_block_
    // would make a retry mark a block of the new transcript that is not the turn meant.
    user_blocks_ = 0;
    last_turn_block_ = 0;
  }

  // The newest turn of this run: its prompt and the message it was asked below.
  struct LastTurn {
    // The prompt is asked again as it was, and parent is the point in the tree to which the active
    // end moves back, so that the new try grows beside the old one.
    std::string prompt;
    std::string parent;
  };
  std::optional<LastTurn> last_turn() const {
    // The tree may still hold messages after a topic change, but their turn lies in another
    // transcript and cannot be replaced from this one.
    if (last_turn_block_ == 0) return std::nullopt;
    const tree::Tree& tree = state_.history;
    const std::vector<std::size_t> path = tree::path_indices(tree, tree.active);
    // Walks back from the newest message, passing over replies and whatever else follows the
    // prompt, until it meets a user message.
    for (auto at = path.rbegin(); at != path.rend(); ++at) {
      const ChatMessage& message = tree.messages[*at];
      if (message_role(message) == "user") return LastTurn{message_content(message), tree::parent_of(message)};
    }
    return std::nullopt;
  }

  void retry(const std::string& model_name) {
    const std::optional<LastTurn> last = last_turn();
    if (!last) {
      say(tr(lang(), "nothing_to_retry"));
      return;
    }
    // A copy: a model named here answers this one turn, and the session's own model stays as it
    // was.
    ModelConfig model = state_.model;
    if (!model_name.empty()) {
      std::optional<ModelConfig> found = find_model(available_models(base_, load_config(base_)), model_name);
      if (!found) {
        say(format(lang(), "model_unknown", {model_name}));
        return;
      }
      model = std::move(*found);
    }
    turn(last->prompt, model, last->parent);
  }

  void edit() {
    const std::optional<LastTurn> last = last_turn();
    if (!last) {
      say(tr(lang(), "nothing_to_retry"));
      return;
    }
    // The old prompt is given to the reader as the text to start from. Input that ends, or a line
    // left blank, keeps the last turn as it is.
    const console::ReadResult read = console::read_line(tr(lang(), "prompt"), console::Recall::Keep, {}, last->prompt);
    if (!read.ok()) {
      console::write("\n");
      return;
    }
    const std::string line = text::trim(read.line);
    if (!line.empty()) turn(line, state_.model, last->parent);
  }

  // A new topic whose first context is this topic's newest path.
  void fork(const std::string& name) {
    const std::string topic = history::safe_topic(name);
    // "default" is treated as a name that cannot be used, whether it was typed or came out of
    // safe_topic; switch_topic has the same rule.
    if (name.empty() || topic == "default") {
      say(tr(lang(), "topic_invalid"));
      return;
    }
    // Loaded while state_.topic still names the old topic; after the assignment below the same
    // call would read the new one.
    std::string context = history::load_topic(topics_, state_.topic, recall_chars_);
    state_.topic = topic;
    new_transcript();
    // Written as the new topic's first turn, so recall finds it there later too.
    if (!context.empty()) history::append_turn(state_.transcript, "context", context);
    state_.recall_context = std::move(context);
    // The old conversation now comes along as recalled context; keeping the tree too would send
    // its messages as well.
    state_.history = {};
    say_topic_set();
  }

  void search(const std::string& words) {
    const search::Query query = search::parse(words);
    if (query.empty()) {
      say(tr(lang(), "search_usage"));
      return;
    }
    std::vector<search::Document> documents = search::topic_documents(topics_);
    // Newest first; documents with equal times keep the order in which topic_documents gave them.
    std::stable_sort(documents.begin(), documents.end(),
                     [](const search::Document& a, const search::Document& b) { return a.time > b.time; });
    std::size_t found = 0;
    for (const search::Document& document : documents) {
      const std::optional<search::Hit> hit = search::hit_of(query, document);
      if (!hit) continue;
      ++found;
      say(hit->title + "  " + hit->time + "  " + shown_with_mark(hit->line, hit->mark));
    }
    say(found == 0 ? tr(lang(), "search_none") : format(lang(), "search_count", {std::to_string(found)}));
  }

  // Text from transcripts is neutralised before it reaches a terminal; the match is
  // set in reverse video there and left as it is elsewhere.
  static std::string shown_with_mark(const std::string& line, search::Span mark) {
    // The line is split before it is neutralised, because the mark's offsets count in the raw line
    // and cleaning may change lengths. A mark from 4 to 7 in "the cat sat" gives "the ", "cat" and
    // " sat". Both ends must lie within the line, since substr throws when it starts past the end.
    const std::string before = console::untrusted(line.substr(0, mark.begin));
    const std::string match = console::untrusted(line.substr(mark.begin, mark.end - mark.begin));
    const std::string after = console::untrusted(line.substr(mark.end));
    // The escape codes are added after cleaning, otherwise they would be neutralised along with
    // the text.
    if (!console::styled()) return before + match + after;
    return before + "\x1b[7m" + match + "\x1b[0m" + after;
  }

  void switch_model(const std::string& wanted) {
    std::optional<ModelConfig> chosen;
    if (wanted.empty()) {
      // Without a name a menu asks; with one, the model is looked up and an unknown name changes
      // nothing.
      chosen = select_model(base_, load_config(base_), "", lang());
      if (!chosen) return;  // input ended at the menu: keep the current model
    } else {
      chosen = find_model(available_models(base_, load_config(base_)), wanted);
      if (!chosen) {
        say(format(lang(), "model_unknown", {wanted}));
        return;
      }
    }
    // Set before enter_topic, whose new transcript opens with a system text naming the model. The
    // switch also leaves a topic chosen with /topic for the model's own.
    state_.model = *chosen;
    enter_topic(history::safe_topic(state_.model.name));
    say(format(lang(), "switched", {state_.model.name}));
    say_topic_state();
  }

  void switch_topic(const std::string& name) {
    if (name.empty()) {
      say(format(lang(), "topic_current", {state_.topic}));
      return;
    }
    const std::string topic = history::safe_topic(name);
    if (topic == "default") {
      say(tr(lang(), "topic_invalid"));
      return;
    }
    enter_topic(topic);
    say_topic_state();
  }

  void switch_lang(const std::string& code) {
    if (code != "zh" && code != "en") {
      say(tr(lang(), "lang_usage"));
      return;
    }
    json cfg = load_config(base_);
    // Must be copied before the edit, as save_config is given the configuration both as loaded and
    // as changed.
    const json before = cfg;
    cfg["language"] = code;
    save_config(base_, cfg, before);
    state_.lang = Lang(code);
    tool_servers_.set_lang(state_.lang);
    say(format(lang(), "lang_set", {code == "zh" ? "中文" : "English"}));
  }

  void recall() {
    // Loads the topic's text again, so context emptied by /clear comes back, while the messages of
    // the conversation are not touched.
    state_.recall_context = history::load_topic(topics_, state_.topic, recall_chars_);
    if (state_.recall_context.empty()) {
      say(format(lang(), "topic_empty", {state_.topic}));
    } else {
      say(format(lang(), "recall_loaded", {state_.topic, recall_length()}));
    }
  }

  // Runs the last turn again when it failed. The failure stays in the transcript; the
  // conversation keeps only the new try.
  void list_topics() {
    const std::vector<std::string> topics = history::list_topics(topics_);
    if (topics.empty()) {
      say(tr(lang(), "topics_none"));
      return;
    }
    std::string joined;
    for (const std::string& topic : topics) joined += (joined.empty() ? "" : ", ") + topic;
    say(tr(lang(), "topics_list") + " " + joined);
  }

  // An ordinary turn replaces nothing and goes below the active message.
  void turn(const std::string& line) { turn(line, state_.model, std::nullopt); }

  // A turn; with `replaces` (the parent of the last turn's prompt) it takes the last
  // turn's place: the request ends above it, and the transcript gets a marker.
  void turn(const std::string& line, const ModelConfig& model, const std::optional<std::string>& replaces) {
    const conversation::Conversation talk({text::to_path(base_), state_.account.user});
    // Remembered because a replacing turn moves the active end before it is known whether it will
    // be kept; the refusals below and a turn that is not kept put it back.
    const std::string leaf_before = state_.history.active;
    if (replaces) state_.history.active = *replaces;
    // The path is read after the move above. With P1 R1 P2 R2 in the tree and P2 retried, the
    // active end is R1, so the request holds P1 and R1 and then the new line.
    conversation::Turn turn{model, tree::active_path(state_.history), line, state_.recall_context, state_.agent_mode,
                            lang()};
    turn.attachments = attachments_.pending();
    turn.attachments_dir = attachments_dir(text::to_path(base_));
    // Checked before admission, so a message with unusable attachments ends here without asking
    // for quota. The attachments stay pending, and the user can detach the one at fault.
    if (const std::string refusal = engine::attachments_refusal(turn.attachments, {turn.attachments_dir, true, lang()});
        !refusal.empty()) {
      state_.history.active = leaf_before;
      say(format(lang(), "attach_failed", {refusal}));
      return;
    }
    // Comes before the document lookup and the request. The message reads quota.limit, so an
    // exhausted quota must be one that has a limit.
    if (const conversation::Quota quota = talk.admit(turn); quota.exhausted()) {
      state_.history.active = leaf_before;
      say(format(lang(), "fs_limit", {std::to_string(quota.used), std::to_string(*quota.limit)}));
      return;
    }
    // Kept until the end of the turn, because the sources cited can be printed only once the reply
    // is known.
    const std::optional<documents::Lookup> lookup = docs_.look_up(state_.topic, line);
    // Only this turn's context gets the sources; state_.recall_context stays without them for the
    // turns that follow.
    if (lookup) turn.context = documents::with_sources(lookup->sources, turn.context, lang());

    bool streamed = false;
    // Reply pieces are written with write_later, so without this flush they could stay unseen
    // while the network is waited for. The object has to live as long as the run below.
    const http::BeforeWait flush_before_wait([] { console::flush(); });
    // Declared before the hooks, which hold pointers to its stop signal and response holder and
    // must not outlive it.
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
    // Servers are prepared for agent turns only. hooks.stop has to be set by now, as it is passed
    // along here.
    if (state_.agent_mode) hooks.tool_servers = tool_servers_.prepare(state_.topic, hooks.stop);
    conversation::Outcome outcome = conversation::Conversation::run(turn, hooks);
    // An interrupt wins over whatever ending the run reported: even a finished reply is then
    // treated as abandoned.
    if (interrupt.finish()) {
      outcome.ending = conversation::Ending::abandoned;
      // Ended by SIGTERM or SIGHUP: the loop ends as at end of input.
      if (console::terminating()) {
        talk.keep(turn, outcome, {});
        return;
      }
      console::write("\n" + tr(lang(), "interrupted") + "\n");
    }

    // The tree goes back to its old end, yet keep is still called so that the outcome can be
    // recorded. The pending attachments are not cleared on this path, so the next message takes
    // them.
    if (!outcome.kept()) {
      state_.history.active = leaf_before;
      talk.keep(turn, outcome, {&state_.history, state_.transcript, ""});
      return;
    }
    // Written ahead of the new turn and with the old number, so it must come before both keep and
    // the update of last_turn_block_.
    if (replaces) history::append_replacement(state_.transcript, last_turn_block_);
    const conversation::Quota quota = talk.keep(turn, outcome, {&state_.history, state_.transcript, ""});
    // After two turns both numbers are 2; a retry marks block 2 as replaced, writes a third block
    // and leaves both at 3.
    last_turn_block_ = ++user_blocks_;
    // Only a kept turn uses the attachments up.
    attachments_.clear();
    if (quota.limit) say(format(lang(), "fs_used", {std::to_string(quota.used), std::to_string(*quota.limit)}));
    // If no event reached the printer, the reply has not been shown yet and is written here in one
    // piece, neutralised for the terminal.
    if (!streamed) console::write("\n" + console::untrusted(outcome.reply) + "\n");
    for (const std::string& notice : outcome.notices) say(format(lang(), "notice", {console::untrusted(notice)}));
    if (lookup) docs_.print_cited(outcome.reply, *lookup);
  }

  // Members are initialised in the order declared here, and topics_, tool_servers_, attachments_
  // and docs_ are built from base_, so it must stay first.
  const std::string base_;
  const std::filesystem::path topics_;  // the signed-in account's folder of topics
  ToolServers tool_servers_;
  CommandTable commands_;
  PendingAttachments attachments_;
  DocsCommand docs_;
  ChatState state_;
  const std::size_t recall_chars_;
  std::size_t user_blocks_ = 0;      // user blocks written to this run's transcript
  std::size_t last_turn_block_ = 0;  // the newest turn's among them; 0: no turn yet
};

}  // namespace

// Any event marks the turn as streamed, even one that prints nothing, and turn then does not write
// the reply again. With styling the work goes to print_styled, which tracks the cursor; the plain
// way below tracks nothing and starts its headings with a line feed.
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
    // A call without arguments shows its name alone, not an empty pair of braces.
    if (event.arguments.is_object() && !event.arguments.empty()) {
      out += "  " + text::cut(jsonutil::dump_readable(event.arguments), kToolArgsShown);
    }
  } else if (kind == EventKind::tool_result) {
    out = "\n" + result_line(lang_, event);
  } else if (kind == EventKind::out_start) {
    out = "\n" + tr(lang_, "ev_out");
  }
  console::write(out);
}

void EventPrinter::emit(const std::string& text, bool later) {
  // Empty text leaves the cursor where it was, and back() must not be called on it.
  if (text.empty()) return;
  if (later) {
    console::write_later(text);
  } else {
    console::write(text);
  }
  // Holds for text whose last character is what the screen shows last; text closed by an escape
  // code has to set this itself.
  at_line_start_ = text.back() == '\n';
}

void EventPrinter::print_styled(const Event& event) {
  const EventKind kind = event.kind;
  // A line feed only when the cursor stands mid-line, so reasoning that opens after finished
  // output leaves no blank line.
  const std::string new_line = at_line_start_ ? "" : "\n";
  if (kind == EventKind::think_start) {
    emit(new_line + tr(lang_, "ev_think"));
  } else if (kind == EventKind::think) {
    // Control characters are made visible before the dim codes are put around the text, or those
    // codes would be spelled out too.
    const std::string shown = text::visible_controls(event.text);
    if (!shown.empty()) {
      // Bypasses emit, because the last character written is the "m" of the reset code; the line
      // position must follow the visible text instead.
      console::write_later("\x1b[2m" + shown + "\x1b[0m");
      at_line_start_ = shown.back() == '\n';
    }
  } else if (kind == EventKind::out) {
    // The drawer exists from out_start to out_end. It may return nothing while it holds text back,
    // which emit ignores; without a drawer the piece is shown as it came, with its controls made
    // visible.
    if (reply_) {
      emit(reply_->add(event.text), true);
    } else {
      emit(text::visible_controls(event.text), true);
    }
  } else if (kind == EventKind::think_end) {
    emit("\n");
  } else if (kind == EventKind::out_end) {
    std::string out;
    if (reply_) {
      // finish hands over what the drawer still held back. A reply for which it drew no lines has
      // its line ended here, and the reset lets the next section start with a new drawer.
      out = reply_->finish();
      if (!reply_->drew_lines()) out += "\n";
      reply_.reset();
    } else {
      out = "\n";
    }
    // Written directly because out may be empty; emit would then return early, while the next
    // event must find the cursor at a line start.
    console::write(out);
    at_line_start_ = true;
  } else if (kind == EventKind::tool_call) {
    std::string call = event.name;
    if (event.arguments.is_object() && !event.arguments.empty()) {
      call += "  " + text::cut(jsonutil::dump_readable(event.arguments), kToolArgsShown);
    }
    // Name and arguments come from the model, so they are made visible; the line feed and label in
    // front are the console's own and stay outside the call.
    emit("\n" + tr(lang_, "ev_tool") + text::visible_controls(call));
  } else if (kind == EventKind::tool_result) {
    emit("\n" + result_line(lang_, event, text::visible_controls));
  } else if (kind == EventKind::out_start) {
    const std::string prefix = tr(lang_, "ev_out");
    // Measured for each output section, so a window resized between replies is drawn at its new
    // size. The width of the prefix is passed too, as the reply's first line begins behind it.
    const console::TerminalSize size = console::terminal_size();
    reply_.emplace(TerminalLayout{size.columns, size.rows, static_cast<int>(text::display_width(prefix)),
                                  tr(lang_, "code_title")});
    emit("\n" + prefix);
    // Set by hand so that the cursor counts as mid-line even if the prefix is empty, when emit
    // would have seen only the line feed.
    at_line_start_ = false;
  }
}

std::string transcript_system_text(Lang lang, const ModelConfig& model) {
  // Adds the model's name to the system prompt, so that a transcript shows which model it was
  // opened with.
  return engine::system_prompt(lang) + "\n模型: " + model.name;
}

// Asks twice before touching anything: a yes, then the user name. False means that nothing was
// changed. cfg is taken by value, so the erase below works on this function's own copy.
bool reset_account(const std::string& base, json cfg, const auth::SessionInfo& info, Lang lang) {
  say(format(lang, "reset_warn", {info.user}));
  const console::ReadResult confirm = console::read_line(tr(lang, "reset_confirm"));
  if (!confirm.ok()) {
    console::write("\n");
    say(tr(lang, "reset_cancel"));
    return false;
  }
  // "YES" and " y " pass as well, since case and surrounding blanks are removed; anything else, an
  // empty line included, cancels.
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
  // Only blanks are trimmed here, so the name must match in upper and lower case.
  if (text::trim(verify.line) != info.user) {
    say(tr(lang, "reset_mismatch"));
    return false;
  }
  const json before = cfg;
  // The stored session goes first; the steps after it use info.user and no longer need the
  // configuration.
  cfg.erase("session");
  save_config(base, cfg, before);
  quota::reset_user(text::to_path(base), info.user);
  history::remove_account_topics(text::to_path(base), info.user);
  // Runs after the topics are removed, so that attachments only they referred to count as garbage.
  attachments::collect_garbage(text::to_path(base));
  say(format(lang, "reset_done", {info.user}));
  return true;
}

void chat_loop(const std::string& base, const ModelConfig& model, const auth::SessionInfo& info, Lang lang,
               std::size_t recall_chars, const std::vector<std::string>& files) {
  // The session is a temporary that lives until run returns; attachments still pending then are
  // dropped with it.
  ChatSession(base, model, info, lang, recall_chars).run(files);
}

}  // namespace quindle::cli
