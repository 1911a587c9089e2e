/*
 * Checks how desktop tasks and their models are kept, shown and bound. The TaskStoreTest cases
 * call save_task_store() and load_task_store() directly on a temporary folder. The TasksTest cases
 * open a real Tk window through a faked login, act on its widgets and dialogs, and compare what
 * wb.tasks() holds, what the widgets show and what sessions.json contains. Stored files, model
 * folders and user_ have to be in place before signing in, because that is when the window takes
 * them up. Geometry and popup checks first let the event loop run, since Tk lays out and maps
 * widgets there.
 */
#include "desk/taskstore.h"
#include "desk/workbench.h"

#include "core/platform/secrets.h"
#include "core/state/tree.h"
#include "desk/i18n.h"
#include "desk_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
namespace fileio = quindle::fileio;
namespace jsonutil = quindle::jsonutil;
namespace tree = quindle::tree;

TEST(TaskStoreTest, RoundTripKeepsOrderAndTheFileForm) {
  const fs::path base = make_temp_base();
  TaskStore store;
  auto task = std::make_shared<Task>();
  *task = Task{"t1", "报告 {x}", "builtin",
               tree::repair({json{{"role", "user"}, {"content", "hi"}, {"ts", "2024-01-02 03:04:05"}}}, ""), true};
  store.tasks.push_back(task);
  // The second task has no messages, which is what puts an empty history array into the file for
  // the check below.
  store.tasks.push_back(std::make_shared<Task>(Task{"t2", "empty", "m", {}, false}));
  // seq is the number the next task id takes: with t1 and t2 present the next one is t3.
  store.seq = 3;
  store.current_id = "t2";
  ASSERT_TRUE(save_task_store(base, store));

  const std::string file = *fileio::read_all(base / "sessions.json");
  EXPECT_NE(file.find("\"name\": \"报告 {x}\""), std::string::npos) << "non-ASCII as itself";
  EXPECT_NE(file.find("\"history\": []"), std::string::npos);
  // The file ends right after the last brace, without a newline.
  EXPECT_NE(file.back(), '\n');
  const json root = *jsonutil::parse(file);
  // Keys are compared in file order. Sorted by name, "current_id" would come before "tasks", so
  // this also fails if the JSON type stops keeping insertion order.
  EXPECT_EQ(root.begin().key(), "tasks");
  std::vector<std::string> keys;
  for (auto it = root["tasks"][0].begin(); it != root["tasks"][0].end(); ++it) keys.push_back(it.key());
  // These tasks have no owner, and the list shows that no "account" key is written for such a
  // task.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "model_id", "history", "active", "agent_mode"}));

  const TaskStore back = load_task_store(base);
  ASSERT_EQ(back.tasks.size(), 2u);
  // Comparing the JSON forms covers the message tree and agent mode as well as the plain fields.
  EXPECT_EQ(back.tasks[0]->to_json(), task->to_json());
  EXPECT_EQ(back.seq, 3);
  EXPECT_EQ(back.current_id, "t2");
  fs::remove_all(base);
}

TEST(TaskStoreTest, DamagedFilesReadAsEmptyOrRecoverWhatTheyCan) {
  // A missing, zero or non-numeric seq is worked out from the ids: t1 to t3 give 4, and t1 alone
  // gives 2 whether seq is 0 or "9". A usable seq survives even when "tasks" has the wrong type,
  // hence 7 with no tasks. Inside the list, the entry 5 is dropped while t1 with a bad history
  // stays. The last case nests 100000 arrays: the whole file is then refused, so its seq of 5 is
  // lost too and the result is 1.
  const struct {
    std::string content;
    std::size_t tasks;
    long long seq;
  } cases[] = {
      {"", 0, 1},
      {"{not json", 0, 1},
      {"[1, 2]", 0, 1},
      {R"({"tasks": {"a": 1}, "seq": 7})", 0, 7},
      {R"({"tasks": [{"id": "t1"}, {"id": "t2"}, {"id": "t3"}]})", 3, 4},
      {R"({"tasks": [{"id": "t1"}], "seq": 0})", 1, 2},
      {R"({"tasks": [{"id": "t1", "history": "x"}, 5], "seq": "9", "current_id": null})", 1, 2},
      {R"({"tasks": [{"id": "t1", "history": )" + std::string(100000, '[') + std::string(100000, ']') + "}], \"seq\": 5}", 0, 1},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the nested case is over 200000 long and would flood a failure
    // message.
    SCOPED_TRACE(c.content.substr(0, 80));
    const fs::path base = make_temp_base();
    ASSERT_TRUE(fileio::replace_file(base / "sessions.json", c.content));
    const TaskStore store = load_task_store(base);
    EXPECT_EQ(store.tasks.size(), c.tasks);
    EXPECT_EQ(store.seq, c.seq);
    // None of the files holds a current_id that is a string, so it has to come back unset, also
    // for the explicit null.
    EXPECT_FALSE(store.current_id);
    fs::remove_all(base);
  }
}

// Two desktops on one folder: each save writes its own changes onto the file as the
// other left it.
TEST(TaskStoreTest, TwoDesktopsSharingAFolderKeepEachOthersChanges) {
  const fs::path base = make_temp_base();
  TaskStore seed;
  seed.tasks.push_back(std::make_shared<Task>(Task{"t1", "shared", "builtin", {}, false}));
  seed.seq = 2;
  ASSERT_TRUE(save_task_store(base, seed));
  // Both copies start from the same file with seq 2, so each side would give its next task the id
  // t2. That sets up the clash below.
  TaskStore a = load_task_store(base), b = load_task_store(base);
  // Reads the file again on every call, so it reports what is on disk and not what a or b hold in
  // memory.
  const auto names_on_file = [&base] {
    std::vector<std::string> names;
    for (const auto& task : load_task_store(base).tasks) names.push_back(task->id + " " + task->name);
    return names;
  };

  a.tasks.push_back(std::make_shared<Task>(Task{"t2", "from A", "builtin", {}, false}));
  ASSERT_TRUE(save_task_store(base, a));
  // B made its own "t2" meanwhile: it is kept under the next free id.
  auto from_b = std::make_shared<Task>(Task{"t2", "from B", "builtin", {}, false});
  // The test keeps its own pointer to the task so that it can see save_task_store() change the id
  // in the shared object.
  b.tasks.push_back(from_b);
  // Set to the id that is about to change: the save has to carry current_id along from t2 to t3,
  // or it would point at A's task.
  b.current_id = "t2";
  ASSERT_TRUE(save_task_store(base, b));
  EXPECT_EQ(names_on_file(), (std::vector<std::string>{"t1 shared", "t2 from A", "t3 from B"}));
  EXPECT_EQ(from_b->id, "t3");
  EXPECT_EQ(load_task_store(base).current_id, "t3");

  // A last touched the file before B added t3. Its save must write the new message in t1 without
  // taking t3's absence from its own list for a deletion.
  tree::add(a.tasks[0]->tree, json{{"role", "user"}, {"content", "hi"}, {"ts", "2026-01-01 00:00:00"}}, "");
  ASSERT_TRUE(save_task_store(base, a));
  EXPECT_EQ(load_task_store(base).tasks[0]->tree.messages.size(), 1u) << "A's change to t1";
  EXPECT_EQ(names_on_file().size(), 3u) << "B's task stays";

  // A deletes t1; B's next save, holding an unchanged older copy, leaves it deleted.
  std::erase_if(a.tasks, [](const auto& task) { return task->id == "t1"; });
  ASSERT_TRUE(save_task_store(base, a));
  // B still holds t1 as it first loaded it. A save that simply wrote out B's whole list would
  // bring the deleted task back.
  ASSERT_TRUE(save_task_store(base, b));
  EXPECT_EQ(names_on_file(), (std::vector<std::string>{"t2 from A", "t3 from B"}));
  // Ids up to t3 have been given out, so the next number is 4 even though only two tasks remain.
  EXPECT_EQ(load_task_store(base).seq, 4);
  fs::remove_all(base);
}

// Fixture for tests that need a signed-in window. signed_in() opens the window with a login that
// accepts anyone and waits for the main view, and the small helpers then read or change state
// through the interpreter or straight from disk. Tests that change accounts set user_, sign out
// and call sign_in_again() on the same window.
class TasksTest : public WindowTest {
 protected:
  // Signs in as whoever `user_` names; the window stays open across sign-outs.
  Workbench& signed_in() {
    WorkbenchOptions o = options();
    // The lambda captures the fixture, so user_ is read at each login. Changing it between
    // sign-outs changes the account without opening a new window.
    o.login = [this](const std::string&, const std::string&) {
      return LoginOutcome{true, json{{"user", user_}, {"token", "t"}, {"email", "d@x"}, {"email_bound", true}}, ""};
    };
    Workbench& wb = open(o);
    sign_in_again(wb);
    return wb;
  }
  void sign_in_again(Workbench& wb) {
    wb.signin().do_login();
    // The main view is mapped by the event loop, so events have to be pumped before a test touches
    // its widgets.
    EXPECT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  }
  std::string user_ = "demo";
  // Parses the file anew on each call. It must exist and be valid JSON, since both results are
  // dereferenced unchecked; tests that expect no file use fs::exists() instead.
  json store() { return *jsonutil::parse(*fileio::read_all(base_ / "sessions.json")); }
  // A model added this way gets the id "local:" plus the folder name, for example local:a-one.
  // Call it before signed_in() so that the model is there when the list is built.
  void add_model_folder(const std::string& folder, const std::string& name) {
    fs::create_directories(base_ / "models" / folder);
    ASSERT_TRUE(fileio::replace_file(base_ / "models" / folder / "model.json",
                                     json{{"id", folder}, {"name", name}, {"type", "external"}}.dump()));
  }
  // Names the current task in the prompt F2 opens.
  void name_task(Workbench& wb, const std::string& name, bool ok = true) {
    // Goes through the real prompt: rename_task() opens it for the current row, last_dialog()
    // gives its widget path, and the entry is emptied first because it comes filled with the
    // present name. With ok false the text is typed but the prompt is cancelled.
    wb.tasks().rename_task(wb.tasks().current_row());
    const std::string dialog = wb.last_dialog();
    interp_->call({dialog + ".entry", "delete", 0, "end"});
    interp_->call({dialog + ".entry", "insert", 0, name});
    invoke(dialog + (ok ? ".row.ok" : ".row.cancel"));
  }
  // In Tcl, "set" with a name and no value reads the variable; the same command with a value
  // writes it.
  std::string menu_value() { return interp_->call({"set", w::MODEL_VAR}).value; }
  std::vector<std::string> selected(const std::string& list) { return interp_->call_list({list, "curselection"}); }
};

TEST_F(TasksTest, NewTaskAsksNoNameAndTheFirstMessageOrF2NamesIt) {
  Workbench& wb = signed_in();
  // The path of the latest dialog is remembered so that an unchanged value after three new tasks
  // proves that no prompt was opened.
  const std::string no_dialog = wb.last_dialog();
  for (int i = 0; i < 3; ++i) wb.tasks().new_task();
  EXPECT_EQ(wb.last_dialog(), no_dialog);
  ASSERT_EQ(wb.tasks().tasks().size(), 3u);
  name_task(wb, "ignored", /*ok=*/false);  // cancelled: still unnamed
  wb.tasks().select_task(1);
  name_task(wb, "  my [task] ");
  wb.tasks().select_task(2);
  name_task(wb, " ");  // blank: still unnamed
  const auto& tasks = wb.tasks().tasks();
  // Only a name that is blank throughout is refused. Spaces around a real name are kept, and the
  // brackets, which are special in Tcl, reach the list unchanged.
  EXPECT_EQ(tasks[1]->name, "  my [task] ");
  EXPECT_EQ(tasks[2]->name, "");
  EXPECT_EQ(tasks[2]->id, "t3");
  EXPECT_EQ(wb.tasks().current(), tasks[2]);
  EXPECT_EQ(selected(w::TASK_LIST), std::vector<std::string>{"2"});
  EXPECT_EQ(interp_->call({w::TASK_LIST, "get", 1}).value, "  my [task] ");
  // The row shows a placeholder while the task's own name stays empty. That empty name is what
  // name_from_message() goes by when it decides whether to set one.
  EXPECT_EQ(interp_->call({w::TASK_LIST, "get", 2}).value, "新建任务");

  // The first message names an unnamed task by its first line, shortened; a name
  // once given stays.
  wb.tasks().name_from_message(tasks[2], "Plan the trip to the coast for the whole family\nwith the details");
  // The first line is cut to 39 characters and an ellipsis is added, 40 in all. Nothing after the
  // line break is used.
  EXPECT_EQ(tasks[2]->name, "Plan the trip to the coast for the whol\u2026");
  wb.tasks().name_from_message(tasks[2], "another");
  wb.tasks().name_from_message(tasks[1], "another");
  EXPECT_EQ(tasks[2]->name, "Plan the trip to the coast for the whol\u2026");
  EXPECT_EQ(tasks[1]->name, "  my [task] ");
  EXPECT_EQ(selected(w::TASK_LIST), std::vector<std::string>{"2"}) << "the renamed row stays selected";

  // An unnamed row follows the language.
  wb.toggle_lang_main();
  EXPECT_EQ(interp_->call({w::TASK_LIST, "get", 0}).value, "New Task");
  const json s = store();
  // Three tasks took the numbers 1 to 3, so 4 is next.
  EXPECT_EQ(s["seq"], 4);
  EXPECT_EQ(s["current_id"], "t3");
  // The placeholder is never written to the file; if it were, the row could not follow a change of
  // language.
  EXPECT_EQ(s["tasks"][0]["name"], "");
  EXPECT_EQ(s["tasks"][2]["name"], "Plan the trip to the coast for the whol\u2026");
  EXPECT_EQ(s["tasks"][0]["model_id"], "builtin");
  EXPECT_EQ(s["tasks"][0]["agent_mode"], false);
}

TEST_F(TasksTest, ExportFromTheTaskMenuWritesTheChosenFile) {
  // The reply holds markdown and a script tag, so the HTML export can be checked both for
  // formatting and for keeping raw markup from becoming a tag.
  const json history = json::array(
      {{{"role", "user"}, {"content", "plan"}, {"ts", "2024-01-01 00:00:00"}},
       {{"role", "assistant"}, {"content", "**Plan**\n\n<script>alert(1)</script>"}, {"ts", "2024-01-01 00:00:02"}}});
  json root = {{"tasks", json::array({{{"id", "t1"}, {"name", "one"}, {"model_id", "builtin"}, {"history", json::array()}},
                                      {{"id", "t2"}, {"name", "two"}, {"model_id", "builtin"}, {"history", history},
                                       {"agent_mode", true}}})},
               {"current_id", "t1"}};
  ASSERT_TRUE(fileio::replace_file(base_ / "sessions.json", root.dump()));
  // The chooser below captures this by reference, so assigning a path here before an export plays
  // the part of the user picking that file.
  std::string file;
  std::string offered;
  std::vector<std::string> reports;
  WorkbenchOptions o = options();
  o.login = [](const std::string&, const std::string&) {
    return LoginOutcome{true, json{{"user", "demo"}, {"token", "t"}, {"email", "d@x"}, {"email_bound", true}}, ""};
  };
  o.choose_export_file = [&](const std::string& initial) {
    offered = initial;
    return file;
  };
  o.report_export_error = [&](const std::string& message) { reports.push_back(message); };
  Workbench& wb = open(o);
  wb.signin().do_login();
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));

  // A right-click on the second row makes it the task the menu acts on.
  interp_->call({"update"});
  // bbox gives x, y, width and height of a row, and only for a row that is laid out and visible,
  // hence the update before it. The click lands two pixels inside the row's corner.
  const std::vector<std::string> row = interp_->call_list({w::TASK_LIST, "bbox", 1});
  ASSERT_EQ(row.size(), 4u);
  interp_->call({"event", "generate", w::TASK_LIST, "<Button-3>", "-x", std::stoi(row[0]) + 2, "-y",
                 std::stoi(row[1]) + 2, "-rootx", 50, "-rooty", 50});
  EXPECT_EQ(wb.tasks().current(), wb.tasks().tasks()[1]);
  // The task list's one menu: rename, delete, then export.
  const std::string menu = w::TASK_MENU;
  EXPECT_TRUE(pump_until([&] { return mapped(menu); }));
  EXPECT_EQ(interp_->call({menu, "entrycget", 2, "-label"}).value, "导出…");
  // Closes the menu through Tk's own procedure, so that a menu left open does not swallow the
  // events that follow.
  interp_->call({"tk::MenuUnpost", menu});

  file = (base_ / "two.json").string();
  interp_->call({menu, "invoke", 2});
  // The offered name starts with the task's name and ends in .md, but the ending of the path
  // finally chosen decides the format, as the .json and .html exports show.
  EXPECT_TRUE(offered.starts_with("two-") && offered.ends_with(".md")) << offered;
  const std::optional<json> exported = jsonutil::parse(fileio::read_all(file).value_or(""));
  ASSERT_TRUE(exported.has_value());
  // The JSON export is a task in the same form as the store uses, with a model_name added, so
  // reading it back must give an equal task.
  EXPECT_EQ(Task::from_json(*exported).to_json(), wb.tasks().current()->to_json());
  EXPECT_EQ((*exported)["model_name"], wb.tasks().model_by_id("builtin").name);

  file = (base_ / "two.html").string();
  wb.tasks().exporter().export_current();
  const std::string html = fileio::read_all(file).value_or("");
  EXPECT_NE(html.find("<strong>Plan</strong>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);

  // The keyboard opens the same menu; errors are told, nothing is left behind.
  interp_->call({"focus", "-force", w::TASK_LIST});
  // Key events go to the widget that has the focus, which is why the list is given it by force
  // first.
  interp_->call({"event", "generate", w::TASK_LIST, "<Shift-F10>"});
  EXPECT_TRUE(pump_until([&] { return mapped(menu); }));
  interp_->call({"tk::MenuUnpost", menu});
  file = (base_ / "missing" / "two.md").string();
  wb.tasks().exporter().export_current();
  file = (base_ / "two.txt").string();
  wb.tasks().exporter().export_current();
  // Exactly two reports also means that the JSON and HTML exports before them reported nothing.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "文件夹不存在：" + (base_ / "missing").string());
  EXPECT_TRUE(reports[1].starts_with("不支持的文件类型")) << reports[1];
  EXPECT_FALSE(fs::exists(base_ / "missing"));
  EXPECT_FALSE(fs::exists(base_ / "two.txt"));
}

TEST_F(TasksTest, SignInRestoresTheStoredCurrentTaskOrTheFirst) {
  // More than a window holds: the task opens at its end.
  json history = json::array();
  for (int i = 0; i < 100; ++i) {
    history.push_back({{"role", "user"}, {"content", "old prompt " + std::to_string(i)}, {"ts", "2024-01-01 00:00:00"}});
  }
  // "t2" is found at row 1. "t9" names no task and null names none at all, so both fall back to
  // row 0.
  const struct {
    json current_id;
    std::size_t expect;
  } cases[] = {{"t2", 1}, {"t9", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current_id.dump());
    json root = {{"tasks", json::array({{{"id", "t1"}, {"name", "one"}, {"model_id", "builtin"}, {"history", json::array()}},
                                        {{"id", "t2"}, {"name", ""}, {"model_id", "builtin"}, {"history", history},
                                         {"agent_mode", true}}})},
                 {"current_id", c.current_id}};
    ASSERT_TRUE(fileio::replace_file(base_ / "sessions.json", root.dump()));
    Workbench& wb = signed_in();
    EXPECT_EQ(wb.tasks().current(), wb.tasks().tasks()[c.expect]);
    EXPECT_EQ(selected(w::TASK_LIST), std::vector<std::string>{std::to_string(c.expect)});
    EXPECT_EQ(interp_->call({w::TASK_LIST, "get", 1}).value, "新建任务");
    // The file has no seq; it is worked out from t1 and t2 as 3.
    EXPECT_EQ(wb.tasks().task_seq(), 3);
    // The checkbox follows the opened task: t2 is stored with agent mode on, and t1 has no such
    // key and reads as off.
    EXPECT_EQ(interp_->call({"set", w::AGENT_VAR}).value, c.expect == 1 ? "1" : "0");
    EXPECT_EQ(widget_text(w::CHAT).find("old prompt 99") != std::string::npos, c.expect == 1);
    ASSERT_TRUE(pump_until([&] { return mapped(w::CHAT); }));
    interp_->call({"update"});
    // The last value of yview is the fraction at the bottom edge of the view; 1.0 means the end of
    // the text is visible. The window must be mapped and updated first, or the chat has no real
    // height to measure.
    EXPECT_EQ(interp_->call_list({w::CHAT, "yview"}).back(), "1.0");
    // Ends this case's window so that the next signed_in() opens one that reads the newly written
    // file.
    wb_.reset();
  }
}

TEST_F(TasksTest, MissingModelRebindsToTheFirstAndSharedNamesBindTheFirst) {
  add_model_folder("a-one", "Twin");
  add_model_folder("b-two", "Twin");
  json root = {{"tasks", json::array({{{"id", "t1"}, {"name", "gone"}, {"model_id", "removed"}},
                                      {{"id", "t2"}, {"name", "later"}, {"model_id", "local:b-two"}}})},
               {"seq", 3}, {"current_id", "t1"}};
  ASSERT_TRUE(fileio::replace_file(base_ / "sessions.json", root.dump()));
  Workbench& wb = signed_in();
  // The built-in model comes first and the folders follow, so rows 1 and 2 are a-one and b-two.
  ASSERT_EQ(wb.tasks().models().size(), 3u);
  EXPECT_EQ(menu_value(), wb.tasks().models()[0].name);
  EXPECT_EQ(selected(w::MODEL_LIST), std::vector<std::string>{"0"}) << "the list follows the menu";
  // The replacement for the removed model is written to disk at sign-in, not only shown.
  EXPECT_EQ(store()["tasks"][0]["model_id"], "builtin");

  // Choosing the second "Twin" in the list binds the first one.
  interp_->call({w::MODEL_LIST, "selection", "clear", 0, "end"});
  interp_->call({w::MODEL_LIST, "selection", "set", 2});
  // Tk sends no selection event when a script changes a listbox selection, so the handler is
  // called by hand.
  wb.tasks().on_model_select();
  EXPECT_EQ(wb.tasks().current()->model_id, "local:a-one");
  EXPECT_EQ(menu_value(), "Twin");
  EXPECT_EQ(selected(w::MODEL_LIST), std::vector<std::string>{"1"});
  // So does selecting a task bound to the later one.
  wb.tasks().select_task(1);
  // Selecting the task is enough to rebind it: models are looked up by name, and "Twin" finds
  // a-one before b-two.
  EXPECT_EQ(wb.tasks().tasks()[1]->model_id, "local:a-one");
  EXPECT_EQ(store()["tasks"][1]["model_id"], "local:a-one");

  // The menu binds by name, and a value no model has keeps the binding.
  interp_->call({"set", w::MODEL_VAR, wb.tasks().models()[0].name});
  // Writing the menu's variable is itself what binds the model; no menu command has to run.
  EXPECT_EQ(wb.tasks().current()->model_id, "builtin");
  EXPECT_EQ(selected(w::MODEL_LIST), std::vector<std::string>{"0"});
  interp_->call({"set", w::MODEL_VAR, "no such model"});
  EXPECT_EQ(wb.tasks().current()->model_id, "builtin");
  EXPECT_EQ(interp_->call({w::MODEL_MENU_LIST, "entrycget", 1, "-label"}).value, "Twin");
}

// A model's name shows a right-to-left override and an escape sequence as marks in the
// list, the menu and its button, and the menu still binds the model by its own name.
TEST_F(TasksTest, AModelNameShowsItsControlCharactersAndStillBinds) {
  add_model_folder("odd", "gnp\u202e.exe \x1b]0;owned\x07");
  // The override is spelled out as its code point. Escape and bell turn into their visible control
  // pictures, 0x1b to U+241B and 0x07 to U+2407.
  const std::string shown = "gnp<U+202E>.exe \u241b]0;owned\u2407";
  Workbench& wb = signed_in();
  wb.tasks().new_task();
  ASSERT_EQ(wb.tasks().models().size(), 2u);
  EXPECT_EQ(interp_->call({w::MODEL_LIST, "get", 1}).value, shown);
  EXPECT_EQ(interp_->call({w::MODEL_MENU_LIST, "entrycget", 1, "-label"}).value, shown);
  // Invoking the entry has to bind by the raw name although the label differs from it; looking the
  // label up among the model names would find nothing.
  interp_->call({w::MODEL_MENU_LIST, "invoke", 1});
  EXPECT_EQ(wb.tasks().current()->model_id, "local:odd");
  // The button is narrower than the list, so the marked name may also be shortened. Passing the
  // expected text through elide() keeps the check free of font widths.
  EXPECT_EQ(cget(w::MODEL_MENU, "-text"), wb.tasks().elide(shown));
}

TEST_F(TasksTest, AgentToggleStoresOnlyWithACurrentTask) {
  Workbench& wb = signed_in();
  invoke(w::AGENT_CHECK);
  EXPECT_EQ(interp_->call({"set", w::AGENT_VAR}).value, "1");
  // The checkbox itself changes, but with no task to carry the mode nothing is saved, not even an
  // empty store.
  EXPECT_FALSE(fs::exists(base_ / "sessions.json"));
  wb.tasks().new_task();
  name_task(wb, "x");
  // The box was on before the task was made, so this shows that a new task resets it and does not
  // inherit it.
  EXPECT_EQ(interp_->call({"set", w::AGENT_VAR}).value, "0") << "a new task starts in chat mode";
  invoke(w::AGENT_CHECK);
  EXPECT_TRUE(wb.tasks().current()->agent_mode);
  EXPECT_EQ(store()["tasks"][0]["agent_mode"], true);
}

TEST_F(TasksTest, CloudDialogAddsAModelWithAHiddenKey) {
  Workbench& wb = signed_in();
  wb.tasks().add_cloud_dialog();
  const std::string dialog = wb.last_dialog();
  EXPECT_EQ(cget(dialog + ".api_key", "-show"), "*");
  // The spaces around the name are trimmed before it is saved and before the id cloud:Mine is
  // built from it.
  interp_->call({dialog + ".name", "insert", 0, " Mine "});
  interp_->call({dialog + ".base_url", "insert", 0, "http://127.0.0.1:9/v1"});
  interp_->call({dialog + ".api_key", "insert", 0, "sk-secret"});
  interp_->call({dialog + ".model", "insert", 0, "m1"});
  invoke(dialog + ".save");
  EXPECT_FALSE(interp_->exists(dialog));
  ASSERT_EQ(wb.tasks().models().size(), 2u);
  EXPECT_EQ(wb.tasks().models()[1].id, "cloud:Mine");
  EXPECT_EQ(wb.tasks().models()[1].name, "Mine");
  EXPECT_EQ(interp_->call({w::MODEL_LIST, "get", 1}).value, "Mine");
  const std::string config = *fileio::read_all(base_ / "config.json");
  EXPECT_EQ(config.find("sk-secret"), std::string::npos) << "the key stays out of the file";

  wb.tasks().add_cloud_dialog();
  invoke(wb.last_dialog() + ".cancel");
  EXPECT_EQ(wb.tasks().models().size(), 2u);
}

// What a user types wrong in the cloud model dialog is named beside its field and
// nothing is saved until it is put right; an entry can then be edited and removed,
// and its stored key leaves the credential store with it.
TEST_F(TasksTest, CloudModelsAreCheckedEditedAndRemoved) {
  Workbench& wb = signed_in();
  // Values go into the fields in the order name, base_url, api_key, model. A shorter list leaves
  // the remaining fields as they are, and more than four would run past the array.
  auto fill = [&](const std::string& dialog, const std::vector<std::string>& values) {
    const char* fields[] = {"name", "base_url", "api_key", "model"};
    for (std::size_t i = 0; i < values.size(); ++i) {
      interp_->call({dialog + "." + fields[i], "delete", 0, "end"});
      interp_->call({dialog + "." + fields[i], "insert", 0, values[i]});
    }
  };
  // An error label counts only while it is mapped, so an empty result means that no error is
  // showing, whatever text the label still holds.
  auto error_of = [&](const std::string& dialog, const std::string& field) {
    const std::string label = dialog + "." + field + "_error";
    return mapped(label) ? text_of(label) : std::string();
  };
  wb.tasks().add_cloud_dialog();
  const std::string dialog = wb.last_dialog();
  // All cases use the same open dialog, so an empty expected error also proves that the message
  // from the case before has been cleared. Key and model may stay blank without an error.
  const struct {
    std::vector<std::string> values;
    std::string name_error, url_error;
  } bad[] = {
      {{"", "", "", ""}, "请填写名称", "请填写接口地址"},
      {{"Mine", "localhost:8080/v1", "", ""}, "", "须以 http:// 或 https:// 开头，后接主机名"},
      {{std::string(200, 'n'), "https://host/v1", "", ""}, "太长：最多 40 个字符", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.values[0].substr(0, 10) + " " + c.values[1]);
    fill(dialog, c.values);
    invoke(dialog + ".save");
    ASSERT_TRUE(interp_->exists(dialog));
    EXPECT_EQ(error_of(dialog, "name"), c.name_error);
    EXPECT_EQ(error_of(dialog, "base_url"), c.url_error);
    EXPECT_EQ(wb.tasks().models().size(), 1u);
  }
  // Passes when there is no config file, when the file lacks the key and when the list is empty;
  // all three mean that nothing was saved.
  EXPECT_EQ(config_file().value_or(json::object()).value("cloud_models", json::array()), json::array());
  fill(dialog, {"Mine", "https://host/v1", "sk-first", "m1"});
  invoke(dialog + ".save");
  EXPECT_FALSE(interp_->exists(dialog));
  ASSERT_EQ(wb.tasks().models().size(), 2u);

  // A task uses it; a second model may not take its name.
  wb.tasks().new_task();
  name_task(wb, "t");
  interp_->call({"set", w::MODEL_VAR, "Mine"});
  ASSERT_EQ(wb.tasks().current()->model_id, "cloud:Mine");
  wb.tasks().add_cloud_dialog();
  fill(wb.last_dialog(), {"Mine", "http://other"});
  invoke(wb.last_dialog() + ".save");
  EXPECT_EQ(error_of(wb.last_dialog(), "name"), "已有同名的云端模型");
  invoke(wb.last_dialog() + ".cancel");

  // Editing: the fields as saved (the key hidden), the id and the task's binding kept.
  ASSERT_EQ(wb.tasks().cloud_index_of_row(0), std::nullopt);
  // Counts among the cloud models only. Row 0 is the built-in model and has no such index, so row
  // 1 is cloud model 0.
  ASSERT_EQ(wb.tasks().cloud_index_of_row(1), 0u);
  interp_->call({w::MODEL_LIST, "selection", "clear", 0, "end"});
  interp_->call({w::MODEL_LIST, "selection", "set", 1});
  interp_->call({w::CLOUD_MENU, "invoke", 0});
  const std::string edit = wb.last_dialog();
  ASSERT_NE(edit, dialog);
  EXPECT_EQ(interp_->call({"wm", "title", edit}).value, "编辑云端模型");
  EXPECT_EQ(interp_->call({edit + ".name", "get"}).value, "Mine");
  EXPECT_EQ(interp_->call({edit + ".api_key", "get"}).value, "sk-first");
  EXPECT_EQ(cget(edit + ".api_key", "-show"), "*");
  // Only the name and the address are replaced; the hidden key stays in its field.
  fill(edit, {"Renamed", "ftp://host"});
  invoke(edit + ".save");
  EXPECT_EQ(error_of(edit, "base_url"), "须以 http:// 或 https:// 开头，后接主机名");
  fill(edit, {"Renamed", "https://host/v2", "sk-second"});
  invoke(edit + ".save");
  EXPECT_FALSE(interp_->exists(edit));
  EXPECT_EQ(wb.tasks().models()[1].name, "Renamed");
  // The id keeps the first name after a rename, which is why the task's stored model_id stays
  // valid.
  EXPECT_EQ(wb.tasks().models()[1].id, "cloud:Mine");
  EXPECT_EQ(menu_value(), "Renamed");
  EXPECT_EQ(wb.tasks().current()->model_id, "cloud:Mine");
  // Pending saves have to finish before the credential store and the config file are read.
  wb.flush_saves();
  // The slot is built from the canonical folder, the model's id, its address and a number. It has
  // to use the edited address, or the lookup would search for the key in another place.
  const auto slot = quindle::secrets::api_key_slot(fs::canonical(base_).string(), "cloud:Mine", "https://host/v2", 0);
  // A machine may have no credential service running, so the stored key is checked only where one
  // answers. The check that follows, that no key is in the config file, holds either way.
  const bool storage = quindle::secrets::service_reachable();
  if (storage) {
    EXPECT_EQ(quindle::secrets::lookup(slot), "sk-second");
  }
  EXPECT_EQ(fileio::read_all(base_ / "config.json")->find("sk-"), std::string::npos);

  // Removing asks first, naming the model; the task falls back to the first model.
  interp_->call({w::MODEL_LIST, "selection", "clear", 0, "end"});
  interp_->call({w::MODEL_LIST, "selection", "set", 1});
  interp_->call({w::CLOUD_MENU, "invoke", 1});
  std::string ask = wb.last_dialog();
  EXPECT_NE(text_of(ask + ".prompt").find("Renamed"), std::string::npos);
  invoke(ask + ".row.no");
  EXPECT_EQ(wb.tasks().models().size(), 2u);
  // Takes the cloud index, not the list row. This reaches the same question from the edit dialog's
  // remove button, after the menu's way was refused above.
  wb.tasks().edit_cloud_dialog(0);
  invoke(wb.last_dialog() + ".remove");
  ask = wb.last_dialog();
  invoke(ask + ".row.yes");
  EXPECT_EQ(wb.tasks().models().size(), 1u);
  EXPECT_EQ(config_file()->at("cloud_models"), json::array());
  EXPECT_EQ(wb.tasks().current()->model_id, "builtin");
  EXPECT_EQ(store()["tasks"][0]["model_id"], "builtin");
  wb.flush_saves();
  EXPECT_EQ(quindle::secrets::lookup(slot), std::nullopt) << "the key left the store with its model";
}

// Rename and delete through the task list's menu; deleting asks first, naming the
// task, and leaves the other account's tasks in the store.
TEST_F(TasksTest, TasksAreRenamedAndDeleted) {
  ASSERT_TRUE(fileio::replace_file(
      base_ / "sessions.json",
      R"({"tasks": [{"id": "t1", "name": "bob's", "model_id": "builtin", "history": [], "account": "bob"}], "seq": 2})"));
  // The window signs in as demo, so bob's stored task is not listed but stays at index 0 of the
  // file. Every file index below is therefore one more than the row.
  Workbench& wb = signed_in();
  for (const char* name : {"a", "b", "c"}) {
    wb.tasks().new_task();
    name_task(wb, name);
  }
  EXPECT_EQ(interp_->call({w::TASK_MENU, "entrycget", 0, "-label"}).value, "重命名…");
  EXPECT_EQ(interp_->call({w::TASK_MENU, "entrycget", 1, "-accelerator"}).value, "Delete");
  auto rows = [&] { return interp_->call_list({w::TASK_LIST, "get", 0, "end"}); };

  wb.tasks().select_task(1);
  interp_->call({w::TASK_LIST, "selection", "clear", 0, "end"});
  interp_->call({w::TASK_LIST, "selection", "set", 1});
  // Only the first rename takes effect. A blank name is refused even with OK, and a cancelled one
  // is ignored, so the name stays as the first case left it.
  const struct {
    std::string typed;
    bool ok;
    std::string expect;
  } renames[] = {{"b2 [x]", true, "b2 [x]"}, {"   ", true, "b2 [x]"}, {"never", false, "b2 [x]"}};
  for (const auto& c : renames) {
    SCOPED_TRACE(c.typed);
    interp_->call({w::TASK_MENU, "invoke", 0});
    const std::string dialog = wb.last_dialog();
    ASSERT_TRUE(interp_->exists(dialog + ".entry"));
    EXPECT_EQ(interp_->call({dialog + ".entry", "get"}).value, wb.tasks().tasks()[1]->name);
    interp_->call({dialog + ".entry", "delete", 0, "end"});
    name_task(wb, c.typed, c.ok);
    EXPECT_EQ(wb.tasks().tasks()[1]->name, c.expect);
    EXPECT_EQ(rows(), (std::vector<std::string>{"a", c.expect, "c"}));
    // Row 1 is index 2 in the file, after bob's task and "a".
    EXPECT_EQ(store()["tasks"][2]["name"], c.expect);
    EXPECT_EQ(selected(w::TASK_LIST), std::vector<std::string>{"1"});
  }

  // Refused, then agreed: the neighbour below becomes the current task.
  interp_->call({w::TASK_MENU, "invoke", 1});
  std::string ask = wb.last_dialog();
  EXPECT_NE(text_of(ask + ".prompt").find("\n\n任务：\nb2 [x]"), std::string::npos) << text_of(ask + ".prompt");
  invoke(ask + ".row.no");
  EXPECT_EQ(wb.tasks().tasks().size(), 3u);
  interp_->call({w::TASK_MENU, "invoke", 1});
  invoke(wb.last_dialog() + ".row.yes");
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(wb.tasks().current()->name, "c");
  // With row 1 gone "c" moves up into it, so the selected row number stays the same while the task
  // behind it changes.
  EXPECT_EQ(selected(w::TASK_LIST), std::vector<std::string>{"1"});
  json s = store();
  // Bob's task plus the remaining "a" and "c".
  ASSERT_EQ(s["tasks"].size(), 3u);
  EXPECT_EQ(s["tasks"][0]["name"], "bob's");
  EXPECT_EQ(s["current_id"], wb.tasks().current()->id);

  // A right click picks the task under the pointer for the menu.
  interp_->call({"update"});
  interp_->call({"event", "generate", w::TASK_LIST, "<Button-3>", "-x", 10, "-y", 5, "-rootx", 10, "-rooty", 10});
  EXPECT_EQ(wb.tasks().current()->name, "a");
  EXPECT_TRUE(mapped(w::TASK_MENU));
  interp_->call({w::TASK_MENU, "unpost"});
  // A popup menu can hold the pointer grab; released here, it cannot draw later events away from
  // the other widgets.
  interp_->call({"grab", "release", w::TASK_MENU});

  // The last one goes: an empty chat, no current task, bob's task still stored.
  for (int i = 0; i < 2; ++i) {
    // Row 0 is deleted twice because the remaining task moves up after the first deletion.
    wb.tasks().delete_task(0);
    invoke(wb.last_dialog() + ".row.yes");
  }
  EXPECT_TRUE(wb.tasks().tasks().empty());
  EXPECT_EQ(wb.tasks().current(), nullptr);
  EXPECT_EQ(widget_text(w::CHAT), "");
  s = store();
  ASSERT_EQ(s["tasks"].size(), 1u);
  EXPECT_EQ(s["tasks"][0]["account"], "bob");
  EXPECT_FALSE(s.contains("current_id") && !s["current_id"].is_null());
  const std::string last = wb.last_dialog();
  wb.tasks().rename_task(0);  // nothing to act on
  wb.tasks().delete_task(0);
  // No new dialog path means that both calls returned without asking anything, as there is no row
  // 0 left.
  EXPECT_EQ(wb.last_dialog(), last);
}

// Deleting the task whose turn runs stops the turn first: the command it started
// goes, and nothing the turn still had to do happens.
TEST_F(TasksTest, DeletingTheRunningTaskStopsItsTurn) {
  // Created only if the shell gets past its sleep. Killing just the sleep would let the shell go
  // on to the touch at once, so a missing marker shows that the whole command was stopped.
  const fs::path marker = base_ / "after_delete.txt";
  Workbench& wb = signed_in();
  wb.tasks().new_task();
  name_task(wb, "busy");
  wb.tasks().new_task();
  name_task(wb, "other");
  wb.tasks().select_task(0);
  invoke(w::AGENT_CHECK);
  interp_->call({w::INPUT, "insert", "end", "!cmd sleep 30; touch '" + marker.string() + "'"});
  wb.turns().send();
  pump_for(std::chrono::milliseconds(700));  // the command is running
  ASSERT_TRUE(wb.turns().busy());
  // Holding the shared pointer keeps the task alive after it leaves the list, so the end of its
  // turn can still be examined.
  const std::shared_ptr<Task> deleted = wb.tasks().current();
  wb.tasks().delete_task(0);
  invoke(wb.last_dialog() + ".row.yes");
  EXPECT_EQ(wb.tasks().current()->name, "other");
  // The turn ends with its stop mark well before the command would have.
  ASSERT_TRUE(pump_until([&] { return deleted->tree.messages.size() == 2; }, std::chrono::seconds(5)));
  // Message 0 is the prompt and message 1 is the reply. The stop mark goes into the deleted task's
  // own tree, although another task is current by then.
  EXPECT_TRUE(deleted->tree.messages[1]["content"].get<std::string>().ends_with("[\u23f9 已中断]"));
  EXPECT_EQ(widget_text(w::CHAT).find("已中断"), std::string::npos) << "the shown task is another";
  const json s = store();
  ASSERT_EQ(s["tasks"].size(), 1u);
  EXPECT_EQ(s["tasks"][0]["name"], "other");
  // The ending turn must not write its messages into the task that took over as current.
  EXPECT_TRUE(s["tasks"][0]["history"].empty());
  // Leaves time for a shell that survived the stop to create the marker; without the wait the
  // check could pass too early.
  pump_for(std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(marker));
}

// Names too long for the lists end in an ellipsis and show whole on hover; the
// message box says how to send.
TEST_F(TasksTest, LongNamesAreCutAndShownWholeOnHover) {
  const std::string long_name = "A very long task name that cannot fit the narrow task list at all";
  write_cloud_model("Cloud model with a name far too long for the menu", "http://127.0.0.1:9/v1", "m");
  Workbench& wb = signed_in();
  wb.tasks().new_task();
  name_task(wb, long_name);
  EXPECT_EQ(text_of(w::SEND_HINT), "Ctrl+Enter 发送 · Enter 换行");
  const std::string row = interp_->call({w::TASK_LIST, "get", 0}).value;
  EXPECT_TRUE(row.ends_with("\u2026")) << row;
  // The ellipsis takes three bytes in UTF-8. With those removed, the row must be an exact
  // beginning of the full name.
  EXPECT_TRUE(long_name.starts_with(row.substr(0, row.size() - 3)));
  EXPECT_EQ(wb.tasks().tasks()[0]->name, long_name) << "only the row is cut";

  interp_->call({"update"});
  // Moves the pointer over a widget and returns the tip's text, or an empty string if no tip
  // appears. The short pump gives the tip time to be mapped or hidden.
  auto hover = [&](const std::string& path, int y) {
    interp_->call({"event", "generate", path, "<Motion>", "-x", 10, "-y", y});
    pump_for(std::chrono::milliseconds(50));
    return mapped(w::TIP) ? text_of(w::TIP + ".text") : std::string();
  };
  EXPECT_EQ(hover(w::TASK_LIST, 5), long_name);
  EXPECT_EQ(hover(w::MODEL_LIST, 5), "") << "the built-in model's name fits";
  // The row's position is asked from Tk because its height depends on the font.
  const std::vector<std::string> box = interp_->call_list({w::MODEL_LIST, "bbox", 1});
  ASSERT_EQ(box.size(), 4u);
  EXPECT_EQ(hover(w::MODEL_LIST, std::stoi(box[1]) + 2), "Cloud model with a name far too long for the menu");
  interp_->call({"event", "generate", w::MODEL_LIST, "<Leave>"});
  pump_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(mapped(w::TIP));

  interp_->call({"set", w::MODEL_VAR, "Cloud model with a name far too long for the menu"});
  EXPECT_TRUE(text_of(w::MODEL_MENU).ends_with("\u2026"));
  EXPECT_EQ(hover(w::MODEL_MENU, 5), "Cloud model with a name far too long for the menu");
  EXPECT_EQ(selected(w::MODEL_LIST), std::vector<std::string>{"1"});
}

TEST_F(TasksTest, SignOutSavesAndLeavesNoTask) {
  Workbench& wb = signed_in();
  wb.tasks().new_task();
  name_task(wb, "kept");
  wb.do_logout();
  EXPECT_TRUE(wb.tasks().tasks().empty());
  EXPECT_FALSE(wb.tasks().current());
  // Signing out sets the window's numbering back to its starting value, just as for an empty
  // store.
  EXPECT_EQ(wb.tasks().task_seq(), 1);
  EXPECT_EQ(store()["tasks"][0]["name"], "kept");
  // The file still names t1, so the emptied list was not saved over the stored one, and the next
  // sign-in can open the same task.
  EXPECT_EQ(store()["current_id"], "t1");
}

// Tasks belong to the account that made them: another account signing in on the
// same machine sees none of them, nor their trace or agent mode.
TEST_F(TasksTest, EachAccountSeesOnlyItsOwnTasks) {
  // A store from before tasks had owners: the first account to sign in claims it.
  ASSERT_TRUE(fileio::replace_file(base_ / "sessions.json",
                                   R"({"tasks": [{"id": "t1", "name": "old", "model_id": "builtin", "history": []}],)"
                                   R"( "seq": 2, "current_id": "t1"})"));
  user_ = "ann";
  Workbench& wb = signed_in();
  ASSERT_EQ(wb.tasks().tasks().size(), 1u);
  wb.tasks().new_task();
  name_task(wb, "ann's secret");
  // Agent mode is turned on so that the check after bob signs in can tell a reset box from one
  // that was never on.
  invoke(w::AGENT_CHECK);
  interp_->call({w::INPUT, "insert", "end", "hello"});
  wb.turns().send();
  ASSERT_TRUE(pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(20)));
  // Proves that the word did reach the trace; without this its absence for bob would show nothing.
  EXPECT_NE(widget_text(w::TRACE_TEXT).find("hello"), std::string::npos);
  wb.do_logout();
  // The old task had no owner in the file; after ann's session it carries her name, just like the
  // one she made.
  EXPECT_EQ(store()["tasks"][0]["account"], "ann");
  EXPECT_EQ(store()["tasks"][1]["account"], "ann");

  user_ = "bob";
  // The same window is used again, so text or settings left in its widgets by ann would show up in
  // the checks below.
  sign_in_again(wb);
  EXPECT_TRUE(wb.tasks().tasks().empty());
  EXPECT_EQ(interp_->call({w::TASK_LIST, "size"}).value, "0");
  EXPECT_EQ(widget_text(w::CHAT).find("hello"), std::string::npos);
  EXPECT_EQ(widget_text(w::TRACE_TEXT).find("hello"), std::string::npos);
  EXPECT_EQ(interp_->call({"set", w::AGENT_VAR}).value, "0");
  wb.tasks().new_task();
  name_task(wb, "bob's");
  wb.do_logout();
  // Ann's two tasks and bob's one. Bob's window never listed the other two, so the save must not
  // take their absence for a deletion.
  ASSERT_EQ(store()["tasks"].size(), 3u) << "bob's save keeps ann's tasks";

  user_ = "ann";
  sign_in_again(wb);
  ASSERT_EQ(wb.tasks().tasks().size(), 2u);
  EXPECT_EQ(wb.tasks().tasks()[1]->name, "ann's secret");
  // The prompt and its reply came back from the file, as signing out had emptied the window.
  EXPECT_EQ(wb.tasks().tasks()[1]->tree.messages.size(), 2u);
}

}  // namespace
