// The workbench as a keyboard user meets it, under a real window manager: where the
// focus goes at each change of screen, what the dialogs do with Return and Escape,
// Escape on a running reply, Tab through the main screen and the keys of the text areas.
#include "desk/textkeys.h"
#include "desk/workbench.h"

#include "desk_support.h"
#include "private_display.h"
#include "support/devplatform.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
using std::chrono::milliseconds;

class KeyboardTest : public OnPrivateDisplay<WindowTest> {
 protected:
  WorkbenchOptions counting_sign_in() {
    WorkbenchOptions o = options();
    o.login = [this](const std::string& user, const std::string&) {
      ++sign_ins_;
      return LoginOutcome{true, json{{"user", user}, {"token", "t"}, {"email", "d@x"}, {"email_bound", true}}, ""};
    };
    return o;
  }
  // The window manager hands the window the focus once it is on screen.
  Workbench& open_focused(WorkbenchOptions o) {
    Workbench& wb = open(std::move(o));
    EXPECT_TRUE(pump_until([&] { return !focus().empty(); })) << "the window never got the focus";
    return wb;
  }

  // Signed in, with a task named by the prompt's OK: typing goes to the input.
  Workbench& signed_in_with_a_task() {
    Workbench& wb = open_focused(counting_sign_in());
    wb.signin().do_login();
    EXPECT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
    wb.tasks().new_task();
    return wb;
  }

  std::string focus() {
    pump_for(milliseconds(30));
    return interp_->call({"focus"}).value;
  }
  // Whether the focus comes to `expected`; a window manager may take a moment to
  // hand it over between windows.
  ::testing::AssertionResult focus_is(const std::string& expected) {
    if (pump_until([&] { return focus() == expected; }, std::chrono::seconds(5))) {
      return ::testing::AssertionSuccess();
    }
    const std::string now = focus();
    return ::testing::AssertionFailure() << "the focus is on " << (now.empty() ? "nothing" : now) << ", not on "
                                         << expected;
  }
  // A key as the keyboard sends it: to whichever widget holds the focus.
  void key(const std::string& pattern) {
    interp_->call({"event", "generate", ".", pattern});
    pump_for(milliseconds(30));
  }
  void type(const std::string& letters) {
    for (char c : letters) key("<KeyPress-" + std::string(1, c) + ">");
  }
  std::string entry(const std::string& path) { return interp_->call({path, "get"}).value; }
  std::string dialog_named(Workbench& wb, const std::string& stem) {
    pump_until([&] { return wb.last_dialog().rfind("." + stem, 0) == 0 && interp_->exists(wb.last_dialog()); });
    return wb.last_dialog();
  }

  std::atomic<int> sign_ins_{0};
};

TEST_F(KeyboardTest, FocusFollowsEachChangeOfScreen) {
  Workbench& wb = open_focused(counting_sign_in());
  EXPECT_TRUE(focus_is(w::USER_ENTRY)) << "typing at once must not be lost";
  type("demo");
  EXPECT_EQ(entry(w::USER_ENTRY), "demo");
  key("<Tab>");
  type("pw");
  // A field of a hidden screen that still holds the focus must not act on keys.
  interp_->call({"pack", "forget", w::LOGIN});
  ASSERT_TRUE(focus_is(w::PASS_ENTRY));
  key("<Return>");
  pump_for(milliseconds(200));
  EXPECT_EQ(sign_ins_.load(), 0);
  interp_->call({"pack", w::LOGIN, "-fill", "both", "-expand", 1});
  ASSERT_TRUE(mapped(w::LOGIN));
  key("<Return>");
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  EXPECT_EQ(sign_ins_.load(), 1);
  // With no task yet, typing goes to the message box and sending makes the task.
  EXPECT_TRUE(focus_is(w::INPUT));
  type("alpha");
  key("<Control-Return>");
  ASSERT_NE(wb.tasks().current(), nullptr);
  EXPECT_EQ(wb.tasks().current()->name, "alpha");
  EXPECT_EQ(wb.tasks().current()->tree.messages.at(0)["content"], "alpha");
  ASSERT_TRUE(pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(focus_is(w::INPUT));

  invoke(w::TOP_LOGOUT);
  EXPECT_TRUE(focus_is(w::PASS_ENTRY)) << "the name is kept, the password asked again";
  EXPECT_EQ(entry(w::PASS_ENTRY), "");
  type("pw");
  interp_->call({"focus", w::LOGIN_BTN});
  key("<Return>");  // on the button: it presses it
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  EXPECT_TRUE(focus_is(w::INPUT));
  EXPECT_EQ(sign_ins_.load(), 2);
}

TEST_F(KeyboardTest, DialogsAnswerReturnAndEscapeAndGiveTheFocusBack) {
  const struct {
    const char* name;
    std::vector<std::string> keys;
    bool consent;
  } cases[] = {
      {"Return on the first focus refuses", {"<Return>"}, false},
      {"Escape refuses", {"<Escape>"}, false},
      {"Tab to Confirm, then Return", {"<Tab>", "<Return>"}, true},
      {"the space bar presses the focused button too", {"<Tab>", "<space>"}, true},
  };
  Workbench& wb = signed_in_with_a_task();
  invoke(w::AGENT_CHECK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path victim = base_ / "victim";
    fs::create_directories(victim);
    interp_->call({w::INPUT, "insert", "end", "!cmd rm -rf " + victim.string()});
    interp_->call({"focus", w::INPUT});
    key("<Control-Return>");
    const std::string dialog = dialog_named(wb, "confirm");
    EXPECT_TRUE(focus_is(dialog + ".row.no")) << "the safe choice is the default";
    for (const std::string& k : c.keys) key(k);
    ASSERT_TRUE(pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(20)));
    EXPECT_EQ(fs::exists(victim), !c.consent);
    EXPECT_TRUE(focus_is(w::INPUT)) << "back where it was";
  }

  // A question: Escape gives the empty answer, as closing the window does.
  std::atomic<bool> done{false};
  std::string answer = "unset";
  std::thread worker([&] {
    answer = wb.turns().gui_ask("which?", {"a", "b"}, "");
    done = true;
  });
  const std::string ask = dialog_named(wb, "ask");
  EXPECT_TRUE(focus_is(ask + ".row.entry"));
  type("zz");
  key("<Escape>");
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(answer, "");

  // Adding a cloud model: typing starts in the name, Return saves.
  invoke(w::ADD_CLOUD);
  const std::string cloud = wb.last_dialog();
  EXPECT_TRUE(focus_is(cloud + ".name"));
  interp_->call({cloud + ".base_url", "insert", 0, "http://127.0.0.1:9/v1"});
  type("mine");
  key("<Return>");
  EXPECT_FALSE(interp_->exists(cloud));
  EXPECT_EQ(wb.cfg()["cloud_models"][0]["name"], "mine");
  invoke(w::ADD_CLOUD);
  EXPECT_TRUE(focus_is(wb.last_dialog() + ".name"));
  key("<Escape>");
  EXPECT_FALSE(interp_->exists(wb.last_dialog()));
  EXPECT_EQ(wb.cfg()["cloud_models"].size(), 1u);

  // New Task asks nothing; F2 from the message box names it later, Escape keeps it unnamed.
  const std::string before = wb.last_dialog();
  interp_->call({"focus", w::NEW_TASK});
  key("<Return>");
  EXPECT_EQ(wb.last_dialog(), before);
  EXPECT_EQ(wb.tasks().tasks().size(), 2u);
  EXPECT_TRUE(focus_is(w::INPUT));
  key("<F2>");
  EXPECT_TRUE(focus_is(dialog_named(wb, "taskname") + ".entry"));
  key("<Escape>");
  EXPECT_EQ(wb.tasks().current()->name, "");
  EXPECT_TRUE(focus_is(w::INPUT));

  invoke(w::TOP_HELP);
  const std::string help = wb.help_windows().back();
  EXPECT_TRUE(focus_is(help + ".box.text"));
  key("<Escape>");
  EXPECT_FALSE(interp_->exists(help));
  EXPECT_TRUE(focus_is(w::INPUT));
}

TEST_F(KeyboardTest, EscapeStopsASlowReplyAndTheFocusReturnsToTheInput) {
  quindle::testing::DevPlatform platform({"--delay-ms", "300"});
  ASSERT_FALSE(platform.url().empty());
  write_cloud_model("Dev", platform.model_base_url(), "quindle-dev");
  Workbench& wb = signed_in_with_a_task();
  interp_->call({"set", w::MODEL_VAR, "Dev"});
  type("hello");
  key("<Control-Return>");
  ASSERT_TRUE(wb.turns().busy());
  ASSERT_TRUE(pump_until([&] { return widget_text(w::TRACE_TEXT).find("A plain") != std::string::npos; },
                         std::chrono::seconds(20)));
  interp_->call({"focus", w::CHAT});
  const auto pressed = std::chrono::steady_clock::now();
  key("<Escape>");
  ASSERT_TRUE(pump_until([&] { return !wb.turns().busy(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(5));
  EXPECT_EQ(wb.tasks().current()->tree.messages[1]["content"].get<std::string>().find("Hello from the Quindle dev model"),
            std::string::npos)
      << "stopped before the end";
  EXPECT_TRUE(focus_is(w::INPUT));
  key("<Escape>");  // nothing runs: nothing happens
  EXPECT_EQ(wb.tasks().current()->tree.messages.size(), 2u);
}

TEST_F(KeyboardTest, TabLeavesTheInputForSendThenTheTaskListAndWalksTheRest) {
  signed_in_with_a_task();
  ASSERT_TRUE(focus_is(w::INPUT));
  type("ab");
  key("<Tab>");
  EXPECT_EQ(widget_text(w::INPUT), "ab") << "Tab types no tab";
  EXPECT_TRUE(focus_is(w::SEND));
  key("<Tab>");
  EXPECT_TRUE(focus_is(w::TASK_LIST)) << "two stops from the message box";

  // From the top left: scroll bars and copy buttons are no stops, the read-only
  // chat and trace are.
  const std::vector<std::string> order = {
      w::TOP_THEME,  w::TOP_SECURITY, w::TOP_LOGOUT, w::TOP_TOOLS,   w::TOP_TRACE, w::TOP_HELP,
      w::TOP_LANG,   w::CHAT,         w::MODEL_MENU, w::AGENT_CHECK, w::DOCS_MENU, w::ATTACH,    w::INPUT,     w::SEND,
      w::TASK_LIST,  w::NEW_TASK,     w::MODEL_LIST, w::REFRESH,     w::ADD_CLOUD, w::TRACE_CLEAR,
      w::TRACE_TEXT, w::TOP_THEME,
  };
  interp_->call({"focus", order.front()});
  std::vector<std::string> seen{focus()};
  for (std::size_t i = 1; i < order.size(); ++i) {
    key("<Tab>");
    seen.push_back(focus());
  }
  EXPECT_EQ(seen, order);
  interp_->call({"focus", w::INPUT});
  key("<Shift-Tab>");
  EXPECT_TRUE(focus_is(w::ATTACH));
}

// The window's keys act from whichever widget of the main screen has the focus, the
// text areas included (which have meanings of their own for some of them).
TEST_F(KeyboardTest, WindowKeysSwitchTasksMovePanesAndPressButtons) {
  Workbench& wb = signed_in_with_a_task();
  for (const char* from : {"task list", "message box"}) {
    SCOPED_TRACE(from);
    interp_->call({"focus", std::string(from) == "task list" ? w::TASK_LIST : w::INPUT});
    key("<Control-n>");
  }
  ASSERT_EQ(wb.tasks().tasks().size(), 3u);
  EXPECT_EQ(widget_text(w::INPUT), "") << "Ctrl+N types nothing";
  EXPECT_TRUE(focus_is(w::INPUT));
  auto current = [&] { return wb.tasks().current_row(); };
  EXPECT_EQ(current(), 2);
  // Round the list either way, and the list's selection follows.
  const struct {
    const char* key;
    long long row;
  } steps[] = {{"<Control-Tab>", 0},   {"<Control-Next>", 1},  {"<Control-Prior>", 0},
               {"<Control-ISO_Left_Tab>", 2}, {"<Control-Tab>", 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.key);
    key(step.key);
    EXPECT_EQ(current(), step.row);
    EXPECT_EQ(interp_->call({w::TASK_LIST, "curselection"}).value, std::to_string(step.row));
    EXPECT_EQ(focus(), w::INPUT);
  }

  // F6 goes round the panes; Shift+F6 back; Ctrl+L to the message box from anywhere.
  const std::vector<std::string> panes = {w::TASK_LIST, w::TRACE_TEXT, w::CHAT, w::INPUT, w::TASK_LIST};
  for (const std::string& pane : panes) {
    key("<F6>");
    EXPECT_EQ(focus(), pane);
  }
  key("<Shift-F6>");
  EXPECT_EQ(focus(), w::INPUT);
  interp_->call({"focus", w::TOP_HELP});
  key("<F6>");
  EXPECT_EQ(focus(), w::TASK_LIST) << "from the top bar to the first pane";
  wb.toggle_trace();
  interp_->call({"focus", w::TASK_LIST});
  key("<F6>");
  EXPECT_EQ(focus(), w::CHAT) << "a hidden trace is no stop";
  key("<Control-l>");
  EXPECT_EQ(focus(), w::INPUT);

  // Return presses the focused button, as the space bar does.
  interp_->call({"focus", w::TOP_TRACE});
  key("<Return>");
  EXPECT_TRUE(wb.trace().shown());
  interp_->call({"focus", w::AGENT_CHECK});
  key("<Return>");
  EXPECT_TRUE(wb.tasks().current()->agent_mode);

  // Ctrl+A selects the whole of an entry field.
  interp_->call({"focus", w::INPUT});
  key("<F2>");
  const std::string rename = dialog_named(wb, "taskname");
  ASSERT_TRUE(focus_is(rename + ".entry"));
  type("abc");
  interp_->call({rename + ".entry", "icursor", 1});
  interp_->call({rename + ".entry", "selection", "clear"});
  key("<Control-a>");
  EXPECT_EQ(interp_->call({rename + ".entry", "selection", "present"}).value, "1");
  EXPECT_EQ(interp_->call({rename + ".entry", "index", "sel.first"}).value, "0");
  EXPECT_EQ(interp_->call({rename + ".entry", "index", "sel.last"}).value, "3");
  key("<Escape>");

  // Signed out, the window's keys do nothing on the sign-in screen.
  wb.do_logout();
  ASSERT_TRUE(focus_is(w::USER_ENTRY));
  key("<Control-n>");
  key("<F6>");
  EXPECT_TRUE(focus_is(w::USER_ENTRY));
  EXPECT_TRUE(wb.tasks().tasks().empty());
}

TEST_F(KeyboardTest, TextAreasSelectUndoAndOfferTheirMenu) {
  Workbench& wb = signed_in_with_a_task();
  type("abc");
  key("<Control-z>");
  EXPECT_EQ(widget_text(w::INPUT), "");
  key("<Control-Z>");  // Ctrl+Shift+Z
  EXPECT_EQ(widget_text(w::INPUT), "abc");
  key("<Control-a>");
  EXPECT_EQ(interp_->call({w::INPUT, "get", "sel.first", "sel.last"}).value, "abc");

  // The menu: Cut, Copy, Paste, Select all in the input; Copy and Select all in the
  // chat, which takes the focus for Ctrl+C.
  wb.chat().append("sys", "some words");
  wb.toggle_lang_main();
  const struct {
    std::string text;
    std::vector<std::string> labels;
  } areas[] = {{w::INPUT, {"Cut", "Copy", "Paste", "Select All"}}, {w::CHAT, {"Copy", "Select All"}}};
  for (const auto& area : areas) {
    SCOPED_TRACE(area.text);
    const std::string menu = text_menu_of(area.text);
    interp_->call({"event", "generate", area.text, "<<ContextMenu>>", "-rootx", 50, "-rooty", 50});
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < area.labels.size(); ++i) {
      labels.push_back(interp_->call({menu, "entrycget", static_cast<int>(i), "-label"}).value);
    }
    EXPECT_EQ(labels, area.labels);
    interp_->call({menu, "invoke", static_cast<int>(area.labels.size() - 1)});  // Select all
    interp_->call({"tk::MenuUnpost", menu});
    EXPECT_TRUE(focus_is(area.text));
    key("<Control-c>");
    EXPECT_EQ(interp_->clipboard_get(), widget_text(area.text));
  }
}

// Without a mouse: Tab steps through the links on screen (the one reached is marked
// and its address shown as on hover), Return opens the allowed schemes only, and
// past the last link Tab goes on; a link scrolled out of sight is no stop.
TEST_F(KeyboardTest, TabReachesTheLinksOnScreenAndReturnOpensThem) {
  Workbench& wb = signed_in_with_a_task();
  std::string earlier = "[old](https://old.example)";
  for (int i = 0; i < 200; ++i) earlier += "\n\nline " + std::to_string(i);
  wb.chat().append("assistant", earlier);
  wb.chat().append("assistant", "See [web](https://a.example/x), [file](file:///etc/passwd) and **[mail](mailto:me@b.example)**.");
  interp_->call({"focus", w::CHAT});
  ASSERT_TRUE(focus_is(w::CHAT));
  const std::string linktip = w::CHAT_BOX + ".linktip";
  auto marked = [&] {
    const auto range = interp_->call_list({w::CHAT, "tag", "ranges", "md_focus"});
    return range.size() == 2 ? interp_->call({w::CHAT, "get", range[0], range[1]}).value : std::string();
  };
  const struct {
    const char* key;
    const char* marked;  // the link reached; "" for none
    const char* tip;
  } steps[] = {
      {"<Tab>", "web", "https://a.example/x"},
      {"<Return>", "web", "https://a.example/x"},
      {"<Tab>", "file", "file:///etc/passwd"},
      {"<Return>", "file", "file:///etc/passwd"},
      {"<Tab>", "mail", "mailto:me@b.example"},
      {"<KP_Enter>", "mail", "mailto:me@b.example"},
      {"<Shift-Tab>", "file", "file:///etc/passwd"},
      {"<Shift-Tab>", "web", "https://a.example/x"},
      {"<Shift-Tab>", "", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.key);
    key(step.key);
    EXPECT_EQ(focus(), w::CHAT);
    EXPECT_EQ(marked(), step.marked);
    EXPECT_EQ(mapped(linktip), *step.tip != '\0');
    if (*step.tip) {
      EXPECT_EQ(text_of(linktip), step.tip);
    }
  }
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://a.example/x", "mailto:me@b.example"}));

  for (int i = 0; i < 4; ++i) key("<Tab>");
  EXPECT_TRUE(focus_is(w::MODEL_MENU)) << "past the last link";
  EXPECT_EQ(marked(), "");
  EXPECT_FALSE(mapped(linktip));
  key("<Shift-Tab>");
  EXPECT_TRUE(focus_is(w::CHAT));
  key("<Shift-Tab>");
  EXPECT_TRUE(focus_is(w::TOP_LANG)) << "back from the view itself";
}

// F2 renames and Delete deletes the task the list has selected, as its menu says;
// the question before deleting keeps the task on Return.
TEST_F(KeyboardTest, TaskListKeysRenameAndDelete) {
  Workbench& wb = signed_in_with_a_task();
  interp_->call({"focus", w::TASK_LIST});
  ASSERT_TRUE(focus_is(w::TASK_LIST));
  key("<F2>");
  const std::string rename = dialog_named(wb, "taskname");
  ASSERT_TRUE(focus_is(rename + ".entry"));
  EXPECT_EQ(entry(rename + ".entry"), "");
  type("xy");  // the old name is selected: typing replaces it
  key("<Return>");
  EXPECT_EQ(wb.tasks().current()->name, "xy");
  ASSERT_TRUE(focus_is(w::TASK_LIST)) << "back where the key was pressed";

  key("<Delete>");
  const std::string ask = dialog_named(wb, "deletetask");
  EXPECT_TRUE(focus_is(ask + ".row.no"));
  key("<Return>");
  EXPECT_EQ(wb.tasks().tasks().size(), 1u);
  ASSERT_TRUE(focus_is(w::TASK_LIST));
  key("<Delete>");
  invoke(dialog_named(wb, "deletetask") + ".row.yes");
  EXPECT_TRUE(wb.tasks().tasks().empty());
}

}  // namespace
