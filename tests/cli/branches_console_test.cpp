// Doing a turn again in the console: /retry (with the same or another model) and
// /edit send the conversation without the turn they replace; the transcript keeps
// everything and recall reads the newest path; /fork and /search on the same topics.
#include "support/cli_driver.h"
#include "support/devplatform.h"
#include "support/loopback_server.h"

#include "core/base/json.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace quindle::testing;
using quindle::json;

// Runs the console against a loopback model server and judges each turn by the request body that
// arrived there, not just by the screen. The server numbers its replies, so a test waits for
// "answer N" and then reads request N-1, which is certain to have been recorded by then. Both
// configured models point at that one server and differ in their model field, which shows who was
// asked. The counter, the request list and the base folder live as long as the fixture, so a
// second console started in the same test continues the numbering and finds the first one's
// history.
class BranchesConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on([this](const httplib::Request&, httplib::Response& res) {
      // The count is atomic because the handler runs on the server's threads, away from the test's
      // own. Numbered text makes it possible to tell a replaced answer from its replacement.
      const std::string text = "answer " + std::to_string(++answers_);
      play(server_, res, {send(sse({json{{"choices", json::array({{{"delta", {{"content", text}}}}})}}.dump(), "[DONE]"}))});
    });
    const std::string url = server_.url() + "/v1";
    base_.dir().write("config.json", json{{"language", "en"},
                                          {"cloud_models", json::array({{{"id", "cloud:a"}, {"name", "A"}, {"base_url", url},
                                                                         {"api_key", ""}, {"model", "model-a"}},
                                                                        {{"id", "cloud:b"}, {"name", "B"}, {"base_url", url},
                                                                         {"api_key", ""}, {"model", "model-b"}}})}}
                                         .dump());
  }
  PtySession start() {
    return PtySession(base_.program(), {"--token=" + platform_.token_for("demo"), "--model=cloud:a"},
                      {{"QUINDLE_AUTH_BASE", platform_.url()}, {"TERM", "xterm"}});
  }
  // The model and the role:content of the messages of the n-th request (system left out).
  std::pair<std::string, std::vector<std::string>> request(std::size_t n) {
    // The index starts at 0, and at() throws when that request has not arrived, so wait for its
    // answer on the screen first.
    const json body = json::parse(server_.requests().at(n).body);
    std::vector<std::string> messages;
    for (const json& m : body["messages"]) {
      // System messages are skipped so that the expected lists hold the conversation alone and
      // need no change when the system prompt does.
      if (m["role"] != "system") messages.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    }
    return {body["model"], messages};
  }

  DevPlatform platform_;
  LoopbackServer server_;
  std::atomic<int> answers_{0};
  CliBase base_;
};

TEST_F(BranchesConsoleTest, RetryAndEditReplaceTheLastTurn) {
  PtySession pty = start();
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  pty.send("q1\r");
  ASSERT_TRUE(pty.wait_for("answer 1")) << pty.screen();
  pty.send("q2\r");
  ASSERT_TRUE(pty.wait_for("answer 2")) << pty.screen();
  pty.send("/retry B\r");
  ASSERT_TRUE(pty.wait_for("answer 3")) << pty.screen();
  // The third request ends at q2 and lacks answer 2: the retried prompt is sent again without the
  // reply it replaces.
  EXPECT_EQ(request(2), (std::pair<std::string, std::vector<std::string>>{
                            "model-b", {"user:q1", "assistant:answer 1", "user:q2"}}));
  // /edit offers the last prompt for changing; the changed one replaces it.
  const std::size_t edit_at = pty.enter("/edit");
  // The search starts at edit_at because "you> q2" is already on the screen from when q2 was
  // typed; without the mark the wait would succeed at once.
  ASSERT_TRUE(pty.wait_for("you> q2", std::chrono::seconds(10), edit_at)) << pty.screen();
  // The DEL byte erases the 2 and the 3 takes its place, giving q3. The literal is split because
  // "\x7f3" would be read as one longer hex escape.
  pty.send("\x7f" "3\r");
  ASSERT_TRUE(pty.wait_for("answer 4")) << pty.screen();
  // Naming B applied to that retry alone: the edited turn goes to model-a again.
  EXPECT_EQ(request(3), (std::pair<std::string, std::vector<std::string>>{
                            "model-a", {"user:q1", "assistant:answer 1", "user:q3"}}));
  pty.send("next\r");
  ASSERT_TRUE(pty.wait_for("answer 5")) << pty.screen();
  EXPECT_EQ(request(4).second, (std::vector<std::string>{"user:q1", "assistant:answer 1", "user:q3",
                                                         "assistant:answer 4", "user:next"}));
  pty.send("/exit\r");
  EXPECT_EQ(pty.wait_exit(), 0);

  // The next run recalls the newest path only, and search finds what it holds.
  PtySession again = start();
  ASSERT_TRUE(again.wait_for("you> ")) << again.screen();
  again.send("/search ANSWER 4\r");
  ASSERT_TRUE(again.wait_for("matches")) << again.screen();
  EXPECT_NE(again.screen().find("A  "), std::string::npos) << again.screen();
  // The query's capitals still match the stored lower case, and reverse video surrounds the
  // matched word.
  EXPECT_NE(again.screen().find("\x1b[7manswer\x1b[0m 4"), std::string::npos) << again.screen();
  again.send("/search \"answer 2\"\r");
  ASSERT_TRUE(again.wait_for("No matches")) << again.screen();
  again.send("hello\r");
  ASSERT_TRUE(again.wait_for("answer 6")) << again.screen();
  // In a new run the recalled history travels inside the last message together with "hello", so
  // that one string is searched for both kept and replaced turns.
  const std::string recalled = request(5).second.back();
  EXPECT_NE(recalled.find("q3"), std::string::npos) << recalled;
  EXPECT_EQ(recalled.find("answer 2"), std::string::npos) << recalled;
  EXPECT_EQ(recalled.find("q2"), std::string::npos) << recalled;
  again.send("/exit\r");
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(BranchesConsoleTest, ForkStartsATopicFromTheNewestPathAndRetryNeedsATurn) {
  PtySession pty = start();
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  pty.send("/retry\r");
  ASSERT_TRUE(pty.wait_for("No turn of this run")) << pty.screen();
  pty.send("q1\r");
  ASSERT_TRUE(pty.wait_for("answer 1")) << pty.screen();
  pty.send("/retry nosuch\r");
  // An unknown model name must send nothing, otherwise q2 below would not be request 1.
  ASSERT_TRUE(pty.wait_for("No model nosuch")) << pty.screen();
  pty.send("/fork side\r");
  ASSERT_TRUE(pty.wait_for("Switched to topic: side")) << pty.screen();
  pty.send("q2\r");
  ASSERT_TRUE(pty.wait_for("answer 2")) << pty.screen();
  const std::vector<std::string> sent = request(1).second;
  // The forked topic sends a single message: q1 and its answer arrive as recalled text within it,
  // not as separate turns.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("q1"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("answer 1"), std::string::npos) << sent[0];
  pty.send("/exit\r");
  EXPECT_EQ(pty.wait_exit(), 0);
}

}  // namespace
