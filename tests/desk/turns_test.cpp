// Turns through the real agent loop: the built-in model, the consent and question
// dialogs answered from the test, and Stop against a streaming model server.
#include "desk/workbench.h"

#include "desk_support.h"
#include "support/devplatform.h"
#include "support/loopback_server.h"
#include "core/state/quota.h"
#include "desk/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
namespace fileio = quindle::fileio;
namespace jsonutil = quindle::jsonutil;

// Runs whole turns in a real window: a prompt goes in through the input box, a worker does the
// turn, and the test pumps the event loop to let dialogs open and replies arrive. Results are read
// from the widgets and from sessions.json, so both what is shown and what is stored get checked.
class TurnsTest : public WindowTest {
 protected:
  Workbench& signed_in(WorkbenchOptions o) { return open_with_task(std::move(o)); }
  Workbench& signed_in() { return signed_in(options()); }
  void type_and_send(Workbench& wb, const std::string& prompt) {
    interp_->call({w::INPUT, "insert", "end", prompt});
    // Calls send directly instead of pressing the button, so it also works where the button would
    // be disabled. It returns before the turn is over; follow it with wait_idle or wait_dialog.
    wb.turns().send();
  }
  // False means the turn was still busy after 20 seconds, so callers assert on it before reading
  // the results.
  bool wait_idle(Workbench& wb) { return pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(20)); }
  // Waits for a dialog of the given kind to open and returns its path.
  std::string wait_dialog(Workbench& wb, const std::string& stem) {
    // The prefix test picks the kind of dialog, and exists rules out one that was already closed,
    // since last_dialog can still name it. After a timeout the path returned may be of another
    // kind.
    pump_until([&] { return wb.last_dialog().rfind("." + stem, 0) == 0 && interp_->exists(wb.last_dialog()); });
    return wb.last_dialog();
  }
  // Reads the file afresh on each call, so it sees what was saved rather than what is in memory.
  // The file must exist and parse, because both results are dereferenced unchecked.
  json store() { return *jsonutil::parse(*fileio::read_all(base_ / "sessions.json")); }
};

TEST_F(TurnsTest, AgentTurnWithTheBuiltInModelTracesTheToolAndStoresTheReply) {
  Workbench& wb = signed_in();
  invoke(w::AGENT_CHECK);
  type_and_send(wb, "  !calc 1+2\n ");
  // Nothing has pumped the event loop since send, so the busy state, the emptied box and the
  // disabled button must all be set inside send itself.
  EXPECT_TRUE(wb.turns().busy());
  EXPECT_EQ(widget_text(w::INPUT), "");
  EXPECT_EQ(cget(w::SEND, "-state"), "disabled");
  EXPECT_TRUE(mapped(w::STOP));
  ASSERT_TRUE(wait_idle(wb));
  EXPECT_FALSE(mapped(w::STOP));
  EXPECT_EQ(cget(w::SEND, "-state"), "normal");
  EXPECT_EQ(text_of(w::BUSY), "");

  const std::string trace = widget_text(w::TRACE_TEXT);
  EXPECT_NE(trace.find("\U0001F464 !calc 1+2\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\U0001F527 调用工具: calc\n   {\"expression\": \"1+2\"}\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\u21b3 工具结果: 3"), std::string::npos) << trace;

  const json history = store()["tasks"][0]["history"];
  ASSERT_EQ(history.size(), 2u);
  // The blanks and line ends around the typed prompt are gone from the stored message.
  EXPECT_EQ(history[0]["content"], "!calc 1+2");
  EXPECT_EQ(history[1]["role"], "assistant");
  // Characters 11 to 15 of the stored timestamp are the hours and minutes that the chat puts in
  // brackets, so the expected text is built from the record and not from the clock.
  EXPECT_NE(widget_text(w::CHAT).find("助手: [" + history[1]["ts"].get<std::string>().substr(11, 5) + "] \n\u25b8 calc 1+2"),
            std::string::npos)
      << widget_text(w::CHAT);
  EXPECT_NE(widget_text(w::CHAT).find(history[1]["content"].get<std::string>()), std::string::npos);
}

TEST_F(TurnsTest, ToolCallsShowCollapsedInTheReplyOpenByKeyAndClickAndComeBackAfterARestart) {
  // Must be written before the window opens, because the texts expected below are the English
  // ones.
  write_config(R"({"language": "en"})");
  Workbench& wb = signed_in();
  invoke(w::AGENT_CHECK);
  type_and_send(wb, "!cmd echo MARK");
  ASSERT_TRUE(wait_idle(wb));
  const json record = store()["tasks"][0]["history"][1]["tools"][0];
  EXPECT_EQ(record["tool"], "cmd");
  EXPECT_EQ(record["ending"], "done");
  EXPECT_NE(record["result"].get<std::string>().find("MARK"), std::string::npos);

  // Gives the ranges of the chat text tagged tool_open: an empty string while every call is
  // collapsed, start and end positions once one is open. The update first lets pending redraws and
  // bindings finish.
  const auto shown = [&] {
    interp_->call({"update"});
    return interp_->call({w::CHAT, "tag", "ranges", "tool_open"}).value;
  };
  EXPECT_NE(widget_text(w::CHAT).find("\u25b8 cmd echo MARK \u2014 done\n"), std::string::npos) << widget_text(w::CHAT);
  EXPECT_EQ(shown(), "");  // collapsed
  // The keyboard: Tab stops at the line, Return opens it and closes it again.
  interp_->call({"focus", "-force", w::CHAT});
  interp_->call({"event", "generate", w::CHAT, "<Tab>"});
  interp_->call({"event", "generate", w::CHAT, "<Return>"});
  EXPECT_NE(shown(), "");
  interp_->call({"event", "generate", w::CHAT, "<Return>"});
  EXPECT_EQ(shown(), "");
  // The mouse: a click on the line opens it.
  const std::string line = interp_->call({w::CHAT, "search", "-exact", "\u25b8 cmd", "1.0"}).value;
  // Tk's bbox gives an empty list for a character that is off screen, so the line is scrolled into
  // view and laid out before it is measured.
  interp_->call({w::CHAT, "see", line});
  interp_->call({"update"});
  const std::vector<std::string> box = interp_->call_list({w::CHAT, "bbox", line});
  ASSERT_EQ(box.size(), 4u);
  // The pointer has to move onto the line before the press, since a Tk text widget picks the tag
  // bindings to run from the character it last saw under the pointer. Two pixels in from the box
  // corner is inside that character.
  for (const char* event : {"<Motion>", "<ButtonPress-1>", "<ButtonRelease-1>"}) {
    interp_->call({"event", "generate", w::CHAT, event, "-x", std::stoi(box[0]) + 2, "-y", std::stoi(box[1]) + 2});
  }
  EXPECT_NE(shown(), "");

  // A declined command says so in the chat and the trace, never with the model's refusal.
  type_and_send(wb, "!cmd rm -rf ./victim2");
  const std::string dialog = wait_dialog(wb, "confirm");
  // Answering no ends the wait of the worker, and the turn still runs to a normal end with the
  // refusal as the result of the call.
  invoke(dialog + ".row.no");
  ASSERT_TRUE(wait_idle(wb));
  const std::string declined = "Not run: you declined `rm -rf ./victim2`";
  EXPECT_NE(widget_text(w::CHAT).find("\u25b8 " + declined), std::string::npos) << widget_text(w::CHAT);
  EXPECT_NE(widget_text(w::TRACE_TEXT).find(declined), std::string::npos);
  for (const std::string& view : {w::CHAT, w::TRACE_TEXT}) {
    // The chat's collapsed details hold what the model got; only what is shown counts.
    const std::string shown_text = interp_->call({view, "get", "-displaychars", "1.0", "end"}).value;
    EXPECT_EQ(shown_text.find("BLOCKED_BY_USER"), std::string::npos) << view << shown_text;
  }

  // After a restart the task shows its calls again once it is chosen.
  wb_.reset();
  Workbench& again = signed_in();
  bool found = false;
  // The test does not rely on the row the old task has after the restart, so it selects each one
  // until the stored call is drawn.
  for (std::size_t i = 0; i < again.tasks().tasks().size() && !found; ++i) {
    again.tasks().select_task(static_cast<long long>(i));
    found = widget_text(w::CHAT).find("\u25b8 cmd echo MARK") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(TurnsTest, BlankPromptOrBusyWindowSendsNothing) {
  Workbench& wb = signed_in();
  type_and_send(wb, " \n\t\n");
  EXPECT_FALSE(wb.turns().busy());
  // A refused prompt stays in the box exactly as typed, blanks included.
  EXPECT_EQ(widget_text(w::INPUT), " \n\t\n");
  // The file may not have been written at all, and the short circuit keeps store() from
  // dereferencing a missing one.
  EXPECT_FALSE(fs::exists(base_ / "sessions.json") && !store()["tasks"][0]["history"].empty());
}

TEST_F(TurnsTest, TheMessageBoxShowsAScrollBarOnlyWhileItsTextOverflows) {
  signed_in();
  // Tk's winfo manager is empty for a widget that no geometry manager has placed, which is how a
  // hidden bar is told from a shown one.
  auto bar_shown = [&] {
    interp_->call({"update"});
    return !interp_->call({"winfo", "manager", w::INPUT_SCROLL}).value.empty();
  };
  EXPECT_FALSE(bar_shown()) << "empty";
  interp_->call({w::INPUT, "insert", "end", "one\ntwo\nthree\nfour\nfive\nsix"});
  EXPECT_TRUE(pump_until(bar_shown)) << "six lines in a box of three";
  interp_->call({w::INPUT, "delete", "3.0", "end"});
  EXPECT_TRUE(pump_until([&] { return !bar_shown(); })) << "two lines again";
}

TEST_F(TurnsTest, ConsentDialogDecidesWhetherTheCommandRuns) {
  const struct {
    const char* button;  // "yes", "no", or "" for closing through the frame
    bool removed;
  } cases[] = {{"yes", true}, {"no", false}, {"", false}};
  // Each case gets a window and a session file of its own, so tasks[0] below is the task of this
  // case and not one left by the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    const fs::path victim = base_ / "victim";
    // Made again on each pass, because the "yes" case deletes it.
    fs::create_directories(victim);
    Workbench& wb = signed_in();
    invoke(w::AGENT_CHECK);
    type_and_send(wb, "!cmd rm -rf " + victim.string());
    const std::string dialog = wait_dialog(wb, "confirm");
    ASSERT_TRUE(interp_->exists(dialog));
    EXPECT_NE(text_of(dialog + ".prompt").find(victim.string()), std::string::npos);
    // Destroying the dialog gives no answer by button, yet the waiting worker must be released and
    // must take it as a refusal: the directory is still there afterwards.
    if (std::string(c.button).empty()) {
      interp_->call({"wm", "protocol", dialog, "WM_DELETE_WINDOW"});
      interp_->call({"destroy", dialog});
    } else {
      invoke(dialog + ".row." + c.button);
    }
    ASSERT_TRUE(wait_idle(wb));
    EXPECT_EQ(fs::exists(victim), !c.removed);
    const json history = store()["tasks"][0]["history"];
    EXPECT_EQ(history.size(), 2u) << "the dialog adds nothing to the history";
    wb_.reset();
    fs::remove(base_ / "sessions.json");
  }
}

// The model's question and options show a right-to-left override and an escape
// sequence as marks; the option chosen goes back to the model as it sent it.
TEST_F(TurnsTest, QuestionShowsEveryOptionAndRecordsTheAnswer) {
  Workbench& wb = signed_in();
  type_and_send(wb, "!ask\nq: Pick \x1b[2Jone\u202e\nopt: a\nopt: b\x1b]0;x\x07\nopt: c\nopt: d\nopt: e\nopt: f");
  const std::string dialog = wait_dialog(wb, "ask");
  // Six options were sent and the dialog has buttons for the first four, opt0 to opt3. The chat
  // text checked below lists all six, so e and f can still be read there.
  EXPECT_TRUE(interp_->exists(dialog + ".opt3"));
  EXPECT_FALSE(interp_->exists(dialog + ".opt4"));
  // A control character is shown as its code plus U+2400: escape 1B becomes U+241B and bell 07
  // becomes U+2407. The override has no such picture and is spelled out as <U+202E>.
  EXPECT_EQ(text_of(dialog + ".question"), "Pick \u241b[2Jone<U+202E>");
  EXPECT_EQ(text_of(dialog + ".opt1"), "b\u241b]0;x\u2407");
  EXPECT_NE(widget_text(w::CHAT).find("Pick \u241b[2Jone<U+202E>\n  \u00b7 a\n  \u00b7 b\u241b]0;x\u2407\n  \u00b7 c\n"
                                      "  \u00b7 d\n  \u00b7 e\n  \u00b7 f"),
            std::string::npos)
      << widget_text(w::CHAT);
  invoke(dialog + ".opt1");
  ASSERT_TRUE(wait_idle(wb));
  const json history = store()["tasks"][0]["history"];
  std::vector<std::string> roles;
  for (const json& m : history) roles.push_back(m["role"]);
  // The question is stored under a role of its own and the answer as a user message, so one
  // question adds two entries between the prompt and the reply.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "ask", "user", "assistant"}));
  // The stored answer carries the raw escape and bell, not the marks shown on the button;
  // replacing them is a matter of display alone.
  EXPECT_EQ(history[2]["content"], "你的回答：b\x1b]0;x\x07");
}

TEST_F(TurnsTest, ClosingTheWindowReleasesAWorkerWaitingForADialog) {
  Workbench& wb = signed_in();
  invoke(w::AGENT_CHECK);
  type_and_send(wb, "!cmd rm -rf " + (base_ / "nothing-here").string());
  // The worker has to be blocked on the dialog before the window goes, or the reset would not
  // exercise its release.
  wait_dialog(wb, "confirm");
  wb_.reset();  // must not hang, and the worker must finish on its own
  SUCCEED();
}

TEST_F(TurnsTest, StopEndsAStreamingReplyAndKeepsWhatArrived) {
  // The delay spreads the reply out, leaving time to press Stop while it is still arriving.
  quindle::testing::DevPlatform platform({"--delay-ms", "300"});
  ASSERT_FALSE(platform.url().empty());
  write_cloud_model("Dev", platform.model_base_url(), "quindle-dev");
  Workbench& wb = signed_in();
  interp_->call({"set", w::MODEL_VAR, "Dev"});
  // Setting the Tcl variable is enough to change the task's model; checked here so that a failure
  // is not mistaken for a streaming one.
  ASSERT_EQ(wb.tasks().current()->model_id, "cloud:Dev");
  type_and_send(wb, "hello there");
  // Stop must come after some text has arrived and before the turn ends, so the test waits for the
  // first words in the trace instead of a fixed time.
  ASSERT_TRUE(pump_until([&] { return widget_text(w::TRACE_TEXT).find("A plain") != std::string::npos; },
                         std::chrono::seconds(20)))
      << widget_text(w::TRACE_TEXT) << widget_text(w::CHAT);
  const auto stopped_at = std::chrono::steady_clock::now();
  invoke(w::STOP);
  ASSERT_TRUE(wait_idle(wb));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  const json history = store()["tasks"][0]["history"];
  ASSERT_EQ(history.size(), 2u);
  const std::string reply = history[1]["content"];
  EXPECT_EQ(reply.find("Hello from the Quindle dev model"), std::string::npos) << reply;
}

TEST_F(TurnsTest, AReplyFillsTheChatViewWhileItStreamsWithTheTraceHidden) {
  quindle::testing::DevPlatform platform({"--delay-ms", "40"});
  ASSERT_FALSE(platform.url().empty());
  write_cloud_model("Dev", platform.model_base_url(), "quindle-dev");
  Workbench& wb = signed_in();
  interp_->call({"set", w::MODEL_VAR, "Dev"});
  // With the trace hidden, the chat view is the one place where the arriving text can be seen.
  wb.toggle_trace();
  ASSERT_FALSE(mapped(w::TRACE_TEXT));
  type_and_send(wb, "show markdown");
  // Part of the reply is drawn, rendered, before the turn ends.
  std::string partial;
  // The text is kept by the condition itself, so the checks below look at the very state that
  // ended the wait and not at a later one.
  ASSERT_TRUE(pump_until([&] {
    partial = widget_text(w::CHAT);
    return partial.find("Some bold") != std::string::npos;
  }, std::chrono::seconds(20))) << partial;
  EXPECT_TRUE(wb.turns().busy());
  EXPECT_EQ(partial.find("ls -l"), std::string::npos) << "the reply's end has not come yet\n" << partial;
  // The heading marks are missing because the partial reply is already rendered, not shown as raw
  // markdown.
  EXPECT_EQ(partial.find("## Plan"), std::string::npos) << partial;
  ASSERT_TRUE(wait_idle(wb));
  const std::string shown = widget_text(w::CHAT);
  const json history = store()["tasks"][0]["history"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_NE(shown.find("助手: [" + std::string(history[1]["ts"]).substr(11, 5) + "] Plan\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<script>alert(1)</script> stays text.\n\n"), std::string::npos) << shown;
  EXPECT_EQ(wb.chat().code_buttons().size(), 1u);
  // Selecting the task again draws the stored reply the same way.
  wb.tasks().select_task(0);
  // Streaming builds the view piece by piece and selecting a task builds it from the stored text;
  // equality holds the two paths to the same result.
  EXPECT_EQ(widget_text(w::CHAT), shown);
}

// Stop ends what the turn runs: the command's whole process tree goes, nothing it
// would still have done happens, and the reply keeps its stop mark.
TEST_F(TurnsTest, StopEndsARunningCommandAndNothingAfterItHappens) {
  const fs::path marker = base_ / "after_stop.txt";
  Workbench& wb = signed_in();
  invoke(w::AGENT_CHECK);
  type_and_send(wb, "!cmd sleep 30; touch '" + marker.string() + "'");
  // A condition that is never true turns pump_until into a plain wait of 700 ms that keeps the
  // window alive.
  pump_until([] { return false; }, std::chrono::milliseconds(700));  // the command is running
  const auto stopped_at = std::chrono::steady_clock::now();
  invoke(w::STOP);
  ASSERT_TRUE(wait_idle(wb));
  // Five seconds is far below the 30 of the sleep, so the turn can't have ended because the
  // command ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  EXPECT_EQ(text_of(w::BUSY), "");
  const json history = store()["tasks"][0]["history"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(history[1]["content"].get<std::string>().ends_with("[\u23f9 已中断]")) << history[1]["content"];
  // Had the sleep alone been ended, the shell would go straight on to touch, and the marker would
  // turn up during this wait.
  pump_until([] { return false; }, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(marker));
}

// The consent question follows the interface language and shows the command whole,
// a right-to-left override in it as a visible mark rather than reordering the name.
TEST_F(TurnsTest, ConsentQuestionIsInTheInterfaceLanguage) {
  write_config(R"({"language": "en"})");
  const std::string command = "rm -rf " + (base_ / "nothing-here").string() + " " + std::string(200, 'q') + " gnp";
  const std::string override_mark = "\u202e.exe";
  Workbench& wb = signed_in();
  invoke(w::AGENT_CHECK);
  type_and_send(wb, "!cmd " + command + override_mark);
  const std::string dialog = wait_dialog(wb, "confirm");
  // Compared whole rather than searched, so cutting the 200 q's or dropping the tail after them
  // would fail.
  EXPECT_EQ(text_of(dialog + ".prompt"), "Run it? This may delete data\n\nCommand:\n" + command + "<U+202E>.exe");
  invoke(dialog + ".row.no");
  ASSERT_TRUE(wait_idle(wb));
}

TEST_F(TurnsTest, AMessageWithNoTaskMakesOneAndANewTaskStartsOnTheModelUsedLast) {
  // A cloud model nobody answers at: its turns fail at once.
  write_cloud_model("Far", "http://127.0.0.1:9/v1", "m");
  WorkbenchOptions o = options();
  // Accepts any name and password, so the sign-in path runs without a server.
  o.login = [](const std::string&, const std::string&) {
    return LoginOutcome{true, json{{"user", "demo"}, {"token", "t"}, {"email", "d@x"}, {"email_bound", true}}, ""};
  };
  Workbench& wb = open(o);
  wb.signin().do_login();
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  // Signing in leaves no task selected, which is the state the first message has to cope with.
  ASSERT_EQ(wb.tasks().current(), nullptr);
  type_and_send(wb, "  !calc 6*7  ");
  ASSERT_NE(wb.tasks().current(), nullptr);
  // The new task takes its name from the trimmed prompt.
  EXPECT_EQ(wb.tasks().current()->name, "!calc 6*7");
  EXPECT_EQ(interp_->call({w::TASK_LIST, "get", 0}).value, "!calc 6*7");
  ASSERT_TRUE(wait_idle(wb));
  EXPECT_EQ(wb.tasks().current()->tree.messages.size(), 2u);
  // Having a cloud model configured does not make it the choice of a first task; that stays with
  // the built-in one until another is picked.
  EXPECT_EQ(wb.tasks().current()->model_id, "builtin");

  interp_->call({"set", w::MODEL_VAR, "Far"});
  type_and_send(wb, "hello");
  ASSERT_TRUE(wait_idle(wb));
  EXPECT_EQ(wb.tasks().current()->name, "!calc 6*7") << "a named task keeps its name";
  // The model is remembered although its turn failed. A missing config file reads as an empty name
  // here and fails the check instead of crashing.
  EXPECT_EQ(config_file().value_or(json::object()).value("last_model", ""), "cloud:Far");
  wb.tasks().new_task();
  EXPECT_EQ(wb.tasks().current()->model_id, "cloud:Far");
  // Tcl's set with one argument reads the variable, so this checks what the model selector shows.
  EXPECT_EQ(interp_->call({"set", w::MODEL_VAR}).value, "Far");

  // Remembered across starts, while the model is there.
  wb_.reset();
  Workbench& again = open(o);
  again.signin().do_login();
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  again.tasks().new_task();
  EXPECT_EQ(again.tasks().current()->model_id, "cloud:Far");
}

TEST_F(TurnsTest, SelectingAnotherTaskFreesSendAndTheReplyLandsInItsOwnTask) {
  Workbench& wb = signed_in();
  invoke(w::AGENT_CHECK);
  type_and_send(wb, "!cmd rm -rf " + (base_ / "nothing-here").string());
  const std::string dialog = wait_dialog(wb, "confirm");
  wb.tasks().select_task(0);  // the same task, rebuilt: busy state resets at once
  EXPECT_FALSE(wb.turns().busy());
  EXPECT_EQ(cget(w::SEND, "-state"), "normal");
  wb.tasks().new_task();
  // The dialog outlives the switch of task, and its answer still belongs to the turn that opened
  // it.
  invoke(dialog + ".row.no");
  // Waits for the stored messages because busy() is already false since the switch, so wait_idle
  // would return at once. Two messages mean the prompt and its reply.
  ASSERT_TRUE(pump_until([&] { return wb.tasks().tasks()[0]->tree.messages.size() == 2; }));
  EXPECT_TRUE(wb.tasks().tasks()[1]->tree.messages.empty());
  EXPECT_EQ(widget_text(w::CHAT), "");
}

}  // namespace

namespace {

TEST_F(TurnsTest, LumbraModelIsCountedAtCompletionAndRefusedAtItsLimit) {
  quindle::testing::DevPlatform platform;
  ASSERT_FALSE(platform.url().empty());
  write_config(json{{"cloud_models", json::array({{{"id", "cloud:lumbra-qwen"}, {"name", "Qwen"},
                                                   {"base_url", platform.model_base_url()},
                                                   {"api_key", ""}, {"model", "quindle-dev"}}})}}
                   .dump());
  WorkbenchOptions o = options();
  o.lumbra_host = "127.0.0.1";  // the stand-in plays the Lumbra service
  Workbench& wb = signed_in(o);
  interp_->call({"set", w::MODEL_VAR, "Qwen"});
  ASSERT_EQ(wb.tasks().current()->model_id, "cloud:lumbra-qwen");

  type_and_send(wb, "hello there");
  ASSERT_TRUE(wait_idle(wb));
  // check gives the number of turns used so far, and one finished turn counts as one.
  EXPECT_EQ(quindle::quota::check(base_, "demo", "cloud:lumbra-qwen"), 1);

  // A full day: the prompt is refused in the chat view and nothing is recorded.
  for (int i = 1; i < 30; ++i) quindle::quota::spend(base_, "demo", "cloud:lumbra-qwen");
  type_and_send(wb, "once more");
  // The refusal is decided inside send before a turn starts, so there is nothing to wait for.
  EXPECT_FALSE(wb.turns().busy());
  EXPECT_NE(widget_text(w::CHAT).find(i18n::fill_counts(i18n::t("zh", "fs_limit"), 30, 30)), std::string::npos)
      << widget_text(w::CHAT);
  EXPECT_EQ(store()["tasks"][0]["history"].size(), 2u);
  // Still 30: a refused prompt is not counted.
  EXPECT_EQ(quindle::quota::check(base_, "demo", "cloud:lumbra-qwen"), 30);
}

}  // namespace

namespace {

// A fast stream of a few thousand distinct pieces, some with line ends and some with
// characters beyond the BMP, through the real worker: the trace and the chat show
// every piece once, in order.
TEST_F(TurnsTest, AFastStreamReachesTheTraceAndTheChatWholeAndInOrder) {
  std::vector<std::string> payloads;
  std::string sent;
  for (int i = 0; i < 4000; ++i) {
    // The number makes each piece distinct, so a lost, doubled or swapped one shows. Piece 24 ends
    // in a line break and piece 50 carries the emoji; the two rules never meet, as a remainder of
    // 50 by 100 leaves 0 by 25.
    const std::string piece = "p" + std::to_string(i) + (i % 25 == 24 ? "\n" : i % 100 == 50 ? " \U0001F600 " : " ");
    payloads.push_back(json{{"choices", json::array({{{"delta", {{"content", piece}}}}})}}.dump());
    sent += piece;
  }
  payloads.push_back(json{{"choices", json::array({{{"delta", {{"content", "end"}}}}})}}.dump());
  sent += "end";
  payloads.push_back("[DONE]");
  // Declared after payloads and so destroyed before it, which matters because the handler reads
  // payloads by reference.
  quindle::testing::LoopbackServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) {
    // Many events per chunk, as a fast server sends them.
    std::vector<quindle::testing::Step> steps;
    // 4000 pieces, the closing "end" and [DONE] make 4002 events, sent as 80 chunks of 50 and a
    // last one of 2; min keeps that last range inside the vector.
    for (std::size_t i = 0; i < payloads.size(); i += 50) {
      const std::vector<std::string> part(payloads.begin() + static_cast<long>(i),
                                          payloads.begin() + static_cast<long>(std::min(payloads.size(), i + 50)));
      steps.push_back(quindle::testing::send(quindle::testing::sse(part)));
    }
    quindle::testing::play(server, res, steps);
  });
  write_config(json{{"cloud_models", json::array({{{"id", "cloud:fast"}, {"name", "Fast"},
                                                   {"base_url", server.url() + "/v1"},
                                                   {"api_key", ""}, {"model", "fast"}}})}}
                   .dump());
  Workbench& wb = signed_in();
  interp_->call({"set", w::MODEL_VAR, "Fast"});
  type_and_send(wb, "go");
  ASSERT_TRUE(wait_idle(wb));

  const std::string trace = widget_text(w::TRACE_TEXT);
  const std::string marker = "\U0001F4AC " + i18n::t("zh", "output_label") + "\n";
  const std::size_t out_at = trace.find(marker);
  ASSERT_NE(out_at, std::string::npos) << trace.substr(0, 300);
  // Compares everything up to the end of the trace, so extra text after the reply fails as well as
  // a missing piece.
  EXPECT_EQ(trace.substr(out_at + marker.size()), sent + "\n");
  const std::string chat = widget_text(w::CHAT);
  EXPECT_NE(chat.find("] " + sent + "\n\n"), std::string::npos);
  EXPECT_EQ(store()["tasks"][0]["history"][1]["content"], sent);
}

}  // namespace

namespace {

// Every dialog's buttons and bindings are Tcl commands; they must go with the dialog,
// or a long session leaks them by the thousand.
TEST_F(TurnsTest, ClosedDialogsLeaveNoTclCommandsBehind) {
  Workbench& wb = signed_in();
  // Both questions block their caller until the window answers, so they are asked on a second
  // thread while this one pumps the event loop and presses the button.
  auto from_worker = [&](const std::function<void()>& ask, const std::string& stem, const std::string& button) {
    std::atomic<bool> answered{false};
    std::thread worker([&] {
      ask();
      answered = true;
    });
    const std::string dialog = wait_dialog(wb, stem);
    invoke(dialog + button);
    // Pumps until the question has returned and only then joins; joining at once would stop the
    // event loop while the worker might still need it.
    EXPECT_TRUE(pump_until([&] { return answered.load(); }));
    worker.join();
  };
  auto cycle = [&] {
    wb.tasks().new_task();
    // Opens its dialog and returns, unlike the two questions below, so the cancel button can be
    // pressed from the same thread.
    wb.tasks().rename_task(wb.tasks().current_row());
    invoke(wb.last_dialog() + ".row.cancel");
    wb.tasks().add_cloud_dialog();
    invoke(wb.last_dialog() + ".cancel");
    from_worker([&] { wb.turns().gui_confirm("sure?"); }, "confirm", ".row.no");
    from_worker([&] { wb.turns().gui_ask("which?", {"a", "b"}, ""); }, "ask", ".opt0");
  };
  auto commands = [&] { return interp_->call_list({"info", "commands"}).size(); };
  cycle();  // whatever is made once per window exists from here on
  const std::size_t before = commands();
  // One command left behind per cycle would raise the count by 100, and the exact comparison below
  // tolerates none.
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_EQ(commands(), before);
}

}  // namespace
