// Branches of a conversation in the window: regenerate, edit and resend, the
// switcher between sibling answers, fork and delete, against a recording model server.
#include "desk/workbench.h"

#include "desk_support.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
namespace jsonutil = quindle::jsonutil;
namespace tree = quindle::tree;

// Sets up a local model server that numbers its answers in the order requests arrive, so a text in
// the chat tells which request produced it. Questions go in through the input widget and the turn
// sender; branch actions go through message_actions(). Results are then read from the chat
// widget's text, the task's message tree and the request bodies the server kept. signed_in() has
// to come before ask(), because it opens the window and picks the model that points at the server.
// Answers count from one and sent() from zero, so "answer 3" is the reply to sent(2).
class BranchesTest : public WindowTest {
 protected:
  // Answers "answer <n>" for the n-th request; every request is recorded.
  void SetUp() override {
    WindowTest::SetUp();
    server_.on([this](const httplib::Request&, httplib::Response& res) {
      const std::string text = "answer " + std::to_string(++answers_);
      // The whole answer travels in one delta followed by the end marker, so these tests do not
      // depend on how a reply is split.
      quindle::testing::play(server_, res,
                             {quindle::testing::send(quindle::testing::sse(
                                 {json{{"choices", json::array({{{"delta", {{"content", text}}}}})}}.dump(), "[DONE]"}))});
    });
    // Written before the test body opens the window, under the name that signed_in() selects.
    write_cloud_model("Dev", server_.url() + "/v1", "dev");
  }

  Workbench& signed_in() {
    Workbench& wb = open_with_task(options());
    interp_->call({"set", w::MODEL_VAR, "Dev"});
    return wb;
  }
  bool wait_idle(Workbench& wb) { return pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(20)); }
  void ask(Workbench& wb, const std::string& prompt) {
    // Adds to whatever the input already holds, so a test that has filled it, as edit() does, must
    // empty it first.
    interp_->call({w::INPUT, "insert", "end", prompt});
    wb.turns().send();
    // A timeout here leaves only ask(); the calling test goes on to its next check.
    ASSERT_TRUE(wait_idle(wb));
  }
  // role:content of the messages the n-th request sent (the system prompt left out).
  std::vector<std::string> sent(std::size_t n) {
    // A request that never came makes at() throw instead of reading past the end.
    const json body = json::parse(server_.requests().at(n).body);
    std::vector<std::string> out;
    for (const json& m : body["messages"]) {
      if (m["role"] != "system") out.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    }
    return out;
  }
  // Refers to the task that is current at the time of the call, so after a fork it has to be
  // called again to reach the new task.
  const tree::Tree& tree_of(Workbench& wb) { return wb.tasks().current()->tree; }
  std::string id_of(Workbench& wb, const std::string& content) {
    // The first message with this content wins, so a test needs distinct texts; no match gives an
    // empty id.
    for (const auto& m : tree_of(wb).messages) {
      if (quindle::message_content(m) == content) return tree::id_of(m);
    }
    return "";
  }

  quindle::testing::LoopbackServer server_;
  // Atomic, so the numbering holds whichever thread the handler runs on.
  std::atomic<int> answers_{0};
};

TEST_F(BranchesTest, RegenerateAddsASiblingAnswerAndTheSwitcherShowsEither) {
  Workbench& wb = signed_in();
  ask(wb, "q1");
  ask(wb, "q2");
  // Taken while "answer 2" is the only answer to q2; later compared with the stored active id.
  const std::string first = id_of(wb, "answer 2");
  wb.message_actions().regenerate(first);
  ASSERT_TRUE(wait_idle(wb));
  // The request ends at the question: the answer it replaces is not sent.
  EXPECT_EQ(sent(2), (std::vector<std::string>{"user:q1", "assistant:answer 1", "user:q2"}));
  // q1, answer 1, q2, answer 2 and answer 3: the question is not stored a second time.
  EXPECT_EQ(tree_of(wb).messages.size(), 5u) << "only the new answer is stored";
  std::string chat = widget_text(w::CHAT);
  EXPECT_NE(chat.find("\u2039 2/2 \u203a"), std::string::npos) << chat;
  EXPECT_NE(chat.find("answer 3"), std::string::npos);
  // The old answer is still in the tree, but the view draws only the active path.
  EXPECT_EQ(chat.find("answer 2"), std::string::npos);

  // The switcher's "‹" shows the first answer in place, and the choice is stored.
  wb.message_actions().switch_sibling(id_of(wb, "answer 3"), -1);
  chat = widget_text(w::CHAT);
  EXPECT_NE(chat.find("\u2039 1/2 \u203a"), std::string::npos) << chat;
  EXPECT_NE(chat.find("answer 2"), std::string::npos);
  EXPECT_EQ(chat.find("answer 3"), std::string::npos);
  // Read without pumping events first, so the choice must be on disk by the time switch_sibling()
  // returns.
  const json stored = json::parse(*quindle::fileio::read_all(base_ / "sessions.json"));
  EXPECT_EQ(stored["tasks"][0]["active"], first);

  // The next question continues the branch shown.
  ask(wb, "q3");
  EXPECT_EQ(sent(3), (std::vector<std::string>{"user:q1", "assistant:answer 1", "user:q2", "assistant:answer 2",
                                                "user:q3"}));
}

TEST_F(BranchesTest, EditAndResendSendsTheNewTextInsteadOfTheOld) {
  Workbench& wb = signed_in();
  ask(wb, "q1");
  ask(wb, "q2");
  wb.message_actions().edit(id_of(wb, "q2"));
  EXPECT_EQ(widget_text(w::INPUT), "q2");
  // Without this the text sent would be "q2q2 better", since ask() inserts at the end.
  interp_->call({w::INPUT, "delete", "1.0", "end"});
  ask(wb, "q2 better");
  EXPECT_EQ(sent(2), (std::vector<std::string>{"user:q1", "assistant:answer 1", "user:q2 better"}));
  const std::string chat = widget_text(w::CHAT);
  // The "]" closes the time stamp, so this matches a message that is just "q2" and not "q2
  // better".
  EXPECT_EQ(chat.find("] q2\n"), std::string::npos) << chat;
  EXPECT_NE(chat.find("\u2039 2/2 \u203a"), std::string::npos) << chat;
  // Four messages from before plus the new question and its answer; the old q2 and answer 2 stay
  // as the other branch.
  EXPECT_EQ(tree_of(wb).messages.size(), 6u);
}

TEST_F(BranchesTest, ForkCopiesThePathAndDeleteTakesTheBranchAfterAQuestion) {
  Workbench& wb = signed_in();
  ask(wb, "q1");
  ask(wb, "q2");
  const auto original = wb.tasks().current();
  wb.message_actions().fork(id_of(wb, "answer 1"));
  ASSERT_NE(wb.tasks().current(), original);
  // The copied path stops at the message forked from: q1 and answer 1.
  EXPECT_EQ(tree::active_path(tree_of(wb)).size(), 2u);
  EXPECT_EQ(wb.tasks().current()->account, original->account);
  ask(wb, "q2 elsewhere");
  EXPECT_EQ(sent(2), (std::vector<std::string>{"user:q1", "assistant:answer 1", "user:q2 elsewhere"}));
  EXPECT_EQ(original->tree.messages.size(), 4u) << "the original task is untouched";

  wb.message_actions().remove(id_of(wb, "q2 elsewhere"));
  const std::string dialog = wb.last_dialog();
  ASSERT_TRUE(interp_->exists(dialog));
  EXPECT_EQ(tree_of(wb).messages.size(), 4u) << "nothing goes before the answer";
  invoke(dialog + ".row.no");
  EXPECT_EQ(tree_of(wb).messages.size(), 4u);
  wb.message_actions().remove(id_of(wb, "q2 elsewhere"));
  invoke(wb.last_dialog() + ".row.yes");
  // The question and its answer go together, which leaves the two messages copied by the fork.
  EXPECT_EQ(tree_of(wb).messages.size(), 2u);
  EXPECT_EQ(widget_text(w::CHAT).find("q2 elsewhere"), std::string::npos);
}

// Every task of the account is searched; results come newest first and open the
// task at the message, on the branch that holds it.
TEST_F(BranchesTest, SearchAllTasksOpensATaskAtItsMessage) {
  // m1 has two answers, and the active one is m2, so m3 lies on a hidden branch. Its match is in
  // full-width letters on a second line. The message in t2 has no id and is expected to get "m1"
  // on loading. t3 belongs to another account and must not be found.
  const json store = json::parse(R"({"tasks": [
    {"id": "t1", "name": "Alpha", "model_id": "builtin", "account": "demo", "active": "m2", "history": [
      {"role": "user", "content": "find the Needle", "ts": "2026-01-01 09:00:00", "id": "m1", "parent": null},
      {"role": "assistant", "content": "plain answer", "ts": "2026-01-01 09:00:01", "id": "m2", "parent": "m1"},
      {"role": "assistant", "content": "first line\nthe other ｎｅｅｄｌｅ answer", "ts": "2026-01-03 09:00:00",
       "id": "m3", "parent": "m1"}]},
    {"id": "t2", "name": "Beta", "model_id": "builtin", "account": "demo", "history": [
      {"role": "user", "content": "needle two", "ts": "2026-01-02 09:00:00"}]},
    {"id": "t3", "name": "Hidden", "model_id": "builtin", "account": "someone else", "history": [
      {"role": "user", "content": "needle of another account", "ts": "2026-01-04 09:00:00"}]}],
    "seq": 4})");
  // Must be in place before signed_in() opens the window on this store.
  ASSERT_TRUE(quindle::fileio::replace_file(base_ / "sessions.json", store.dump()));
  Workbench& wb = signed_in();
  SearchDialog& search = wb.search_dialog();
  search.open();
  interp_->call({search.entry(), "insert", "end", "NEEDLE"});
  search.run();
  ASSERT_TRUE(pump_until([&] { return !search.searching(); }, std::chrono::seconds(10)));
  std::vector<std::string> found;
  for (const auto& hit : search.hits()) found.push_back(hit.title + "/" + hit.message_id);
  // Ordered by message time, 3, 2 and 1 January, so the hits of one task need not stand together.
  EXPECT_EQ(found, (std::vector<std::string>{"Alpha/m3", "Beta/m1", "Alpha/m1"}));
  const std::string shown = widget_text(search.results());
  EXPECT_NE(shown.find("Alpha  2026-01-03 09:00:00\n    the other ｎｅｅｄｌｅ answer\n"), std::string::npos) << shown;
  // Tk lists ranges as start and end pairs; the first pair is the match in the newest hit.
  const auto marked = interp_->call_list({search.results(), "tag", "ranges", "hit_mark"});
  ASSERT_GE(marked.size(), 2u);
  EXPECT_EQ(interp_->call({search.results(), "get", marked[0], marked[1]}).value, "ｎｅｅｄｌｅ");

  // Return opens the first result: the answer on the branch that was not shown.
  interp_->call({"focus", "-force", search.entry()});
  interp_->call({"event", "generate", search.entry(), "<Return>"});
  pump_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(interp_->exists(search.dialog()));
  ASSERT_EQ(wb.tasks().current()->id, "t1");
  EXPECT_EQ(wb.tasks().current()->tree.active, "m3");
  // The position is checked only after the history has been filled in.
  ASSERT_TRUE(pump_until([&] { return !wb.chat().filling(); }));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(wb.chat().message_at("insert"), "m3");
  EXPECT_EQ(widget_text(w::CHAT).find("plain answer"), std::string::npos);

  // An empty query and a pattern-like one find nothing and never fail.
  search.open();
  for (const char* query : {"", "   ", ".*", "(["}) {
    interp_->call({search.entry(), "delete", 0, "end"});
    interp_->call({search.entry(), "insert", "end", query});
    search.run();
    ASSERT_TRUE(pump_until([&] { return !search.searching(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(search.hits().empty()) << query;
  }
}

}  // namespace
