#include "desk/taskstore.h"
#include "desk/workbench.h"

#include "desk/i18n.h"
#include "desk_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
namespace fileio = quindle::fileio;
namespace jsonutil = quindle::jsonutil;

TEST(TaskStoreTest, RoundTripKeepsOrderAndTheFileForm) {
  const fs::path base = make_temp_base();
  TaskStore store;
  auto task = std::make_shared<Task>();
  *task = Task{"t1", "报告 {x}", "builtin", {stored_message("user", "hi", "2024-01-02 03:04:05")}, true};
  store.tasks.push_back(task);
  store.tasks.push_back(std::make_shared<Task>(Task{"t2", "empty", "m", {}, false}));
  store.seq = 3;
  store.current_id = "t2";
  ASSERT_TRUE(save_task_store(base, store));

  const std::string file = *fileio::read_all(base / "sessions.json");
  EXPECT_NE(file.find("\"name\": \"报告 {x}\""), std::string::npos) << "non-ASCII as itself";
  EXPECT_NE(file.find("\"history\": []"), std::string::npos);
  EXPECT_NE(file.back(), '\n');
  const json root = *jsonutil::parse(file);
  EXPECT_EQ(root.begin().key(), "tasks");
  std::vector<std::string> keys;
  for (auto it = root["tasks"][0].begin(); it != root["tasks"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "model_id", "history", "agent_mode"}));

  const TaskStore back = load_task_store(base);
  ASSERT_EQ(back.tasks.size(), 2u);
  EXPECT_EQ(back.tasks[0]->to_json(), task->to_json());
  EXPECT_EQ(back.seq, 3);
  EXPECT_EQ(back.current_id, "t2");
  fs::remove_all(base);
}

TEST(TaskStoreTest, DamagedFilesReadAsEmptyOrRecoverWhatTheyCan) {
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
    SCOPED_TRACE(c.content.substr(0, 80));
    const fs::path base = make_temp_base();
    ASSERT_TRUE(fileio::replace_file(base / "sessions.json", c.content));
    const TaskStore store = load_task_store(base);
    EXPECT_EQ(store.tasks.size(), c.tasks);
    EXPECT_EQ(store.seq, c.seq);
    EXPECT_FALSE(store.current_id);
    fs::remove_all(base);
  }
}

class TasksTest : public WindowTest {
 protected:
  // Signs in as whoever `user_` names; the window stays open across sign-outs.
  Workbench& signed_in() {
    WorkbenchOptions o = options();
    o.login = [this](const std::string&, const std::string&) {
      return LoginOutcome{true, json{{"user", user_}, {"token", "t"}, {"email", "d@x"}, {"email_bound", true}}, ""};
    };
    Workbench& wb = open(o);
    sign_in_again(wb);
    return wb;
  }
  void sign_in_again(Workbench& wb) {
    wb.signin().do_login();
    EXPECT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  }
  std::string user_ = "demo";
  json store() { return *jsonutil::parse(*fileio::read_all(base_ / "sessions.json")); }
  void add_model_folder(const std::string& folder, const std::string& name) {
    fs::create_directories(base_ / "models" / folder);
    ASSERT_TRUE(fileio::replace_file(base_ / "models" / folder / "model.json",
                                     json{{"id", folder}, {"name", name}, {"type", "external"}}.dump()));
  }
  // Answers the open name prompt.
  void name_task(Workbench& wb, const std::string& name, bool ok = true) {
    const std::string dialog = wb.last_dialog();
    interp_->call({dialog + ".entry", "insert", 0, name});
    invoke(dialog + (ok ? ".row.ok" : ".row.cancel"));
  }
  std::string menu_value() { return interp_->call({"set", w::MODEL_VAR}).value; }
  std::vector<std::string> selected(const std::string& list) { return interp_->call_list({list, "curselection"}); }
};

TEST_F(TasksTest, NewTaskNamesAndNumbersAndIsSaved) {
  Workbench& wb = signed_in();
  wb.tasks().new_task();
  name_task(wb, "ignored", /*ok=*/false);  // cancelled: still a task
  wb.tasks().new_task();
  name_task(wb, "  my [task] ");
  wb.tasks().new_task();
  name_task(wb, "");
  ASSERT_EQ(wb.tasks().tasks().size(), 3u);
  EXPECT_EQ(wb.tasks().tasks()[0]->name, "新建任务 1");
  EXPECT_EQ(wb.tasks().tasks()[1]->name, "  my [task] ");
  EXPECT_EQ(wb.tasks().tasks()[2]->name, "新建任务 3");
  EXPECT_EQ(wb.tasks().tasks()[2]->id, "t3");
  EXPECT_EQ(wb.tasks().current(), wb.tasks().tasks()[2]);
  EXPECT_EQ(selected(w::TASK_LIST), std::vector<std::string>{"2"});
  EXPECT_EQ(interp_->call({w::TASK_LIST, "get", 1}).value, "  my [task] ");
  const json s = store();
  EXPECT_EQ(s["seq"], 4);
  EXPECT_EQ(s["current_id"], "t3");
  EXPECT_EQ(s["tasks"][0]["model_id"], "builtin");
  EXPECT_EQ(s["tasks"][0]["agent_mode"], false);
}

TEST_F(TasksTest, SignInRestoresTheStoredCurrentTaskOrTheFirst) {
  const json history = json::array({{{"role", "user"}, {"content", "old prompt"}, {"ts", "2024-01-01 00:00:00"}}});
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
    EXPECT_EQ(wb.tasks().task_seq(), 3);
    EXPECT_EQ(interp_->call({"set", w::AGENT_VAR}).value, c.expect == 1 ? "1" : "0");
    EXPECT_EQ(widget_text(w::CHAT).find("old prompt") != std::string::npos, c.expect == 1);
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
  ASSERT_EQ(wb.tasks().models().size(), 3u);
  EXPECT_EQ(menu_value(), wb.tasks().models()[0].name);
  EXPECT_TRUE(selected(w::MODEL_LIST).empty());
  EXPECT_EQ(store()["tasks"][0]["model_id"], "builtin");

  // Choosing the second "Twin" in the list binds the first one.
  interp_->call({w::MODEL_LIST, "selection", "set", 2});
  wb.tasks().on_model_select();
  EXPECT_EQ(wb.tasks().current()->model_id, "local:a-one");
  EXPECT_EQ(menu_value(), "Twin");
  // So does selecting a task bound to the later one.
  wb.tasks().select_task(1);
  EXPECT_EQ(wb.tasks().tasks()[1]->model_id, "local:a-one");
  EXPECT_EQ(store()["tasks"][1]["model_id"], "local:a-one");

  // The menu binds by name, and a value no model has keeps the binding.
  interp_->call({"set", w::MODEL_VAR, wb.tasks().models()[0].name});
  EXPECT_EQ(wb.tasks().current()->model_id, "builtin");
  interp_->call({"set", w::MODEL_VAR, "no such model"});
  EXPECT_EQ(wb.tasks().current()->model_id, "builtin");
  EXPECT_EQ(interp_->call({w::MODEL_MENU_LIST, "entrycget", 1, "-label"}).value, "Twin");
}

TEST_F(TasksTest, AgentToggleStoresOnlyWithACurrentTask) {
  Workbench& wb = signed_in();
  invoke(w::AGENT_CHECK);
  EXPECT_EQ(interp_->call({"set", w::AGENT_VAR}).value, "1");
  EXPECT_FALSE(fs::exists(base_ / "sessions.json"));
  wb.tasks().new_task();
  name_task(wb, "x");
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
  interp_->call({dialog + ".base_url", "insert", 0, "http://127.0.0.1:9/v1"});
  interp_->call({dialog + ".api_key", "insert", 0, "sk-secret"});
  interp_->call({dialog + ".model", "insert", 0, "m1"});
  invoke(dialog + ".save");
  EXPECT_FALSE(interp_->exists(dialog));
  ASSERT_EQ(wb.tasks().models().size(), 2u);
  EXPECT_EQ(wb.tasks().models()[1].id, "cloud:cloud");
  EXPECT_EQ(wb.tasks().models()[1].name, "cloud");
  EXPECT_EQ(interp_->call({w::MODEL_LIST, "get", 1}).value, "cloud");
  const std::string config = *fileio::read_all(base_ / "config.json");
  EXPECT_EQ(config.find("sk-secret"), std::string::npos) << "the key stays out of the file";

  wb.tasks().add_cloud_dialog();
  invoke(wb.last_dialog() + ".cancel");
  EXPECT_EQ(wb.tasks().models().size(), 2u);
}

TEST_F(TasksTest, SignOutSavesAndLeavesNoTask) {
  Workbench& wb = signed_in();
  wb.tasks().new_task();
  name_task(wb, "kept");
  wb.do_logout();
  EXPECT_TRUE(wb.tasks().tasks().empty());
  EXPECT_FALSE(wb.tasks().current());
  EXPECT_EQ(wb.tasks().task_seq(), 1);
  EXPECT_EQ(store()["tasks"][0]["name"], "kept");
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
  invoke(w::AGENT_CHECK);
  interp_->call({w::INPUT, "insert", "end", "hello"});
  wb.turns().send();
  ASSERT_TRUE(pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(20)));
  EXPECT_NE(widget_text(w::TRACE_TEXT).find("hello"), std::string::npos);
  wb.do_logout();
  EXPECT_EQ(store()["tasks"][0]["account"], "ann");
  EXPECT_EQ(store()["tasks"][1]["account"], "ann");

  user_ = "bob";
  sign_in_again(wb);
  EXPECT_TRUE(wb.tasks().tasks().empty());
  EXPECT_EQ(interp_->call({w::TASK_LIST, "size"}).value, "0");
  EXPECT_EQ(widget_text(w::CHAT).find("hello"), std::string::npos);
  EXPECT_EQ(widget_text(w::TRACE_TEXT).find("hello"), std::string::npos);
  EXPECT_EQ(interp_->call({"set", w::AGENT_VAR}).value, "0");
  wb.tasks().new_task();
  name_task(wb, "bob's");
  wb.do_logout();
  ASSERT_EQ(store()["tasks"].size(), 3u) << "bob's save keeps ann's tasks";

  user_ = "ann";
  sign_in_again(wb);
  ASSERT_EQ(wb.tasks().tasks().size(), 2u);
  EXPECT_EQ(wb.tasks().tasks()[1]->name, "ann's secret");
  EXPECT_EQ(wb.tasks().tasks()[1]->history.size(), 2u);
}

}  // namespace
