// quindle-cli "question" on a pipe: the reply alone on standard output, errors on
// standard error with a failing exit status, the turn kept in the topic.
#include "support/cli_driver.h"
#include "support/devplatform.h"
#include "support/loopback_server.h"

#include "core/platform/fileio.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace quindle;
using namespace quindle::testing;
using Env = std::vector<std::pair<std::string, std::string>>;

// The model server's handler reads failing_ at each request, so a test can turn the model's
// failure on after SetUp has run. Sign-in goes to platform_ and the questions go to model_.
class OneShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform_.url().empty());
    model_.on([this](const httplib::Request&, httplib::Response& res) {
      if (failing_) {
        res.status = 503;
        res.set_content(R"({"error": {"message": "overloaded"}})", "application/json");
        return;
      }
      // One streamed chunk holds the entire reply, followed by the end marker. The asterisks are
      // there to show that the reply is printed without being rendered.
      res.set_content(sse({R"({"choices":[{"delta":{"content":"the **answer**"}}]})", "[DONE]"}), "text/event-stream");
    });
    base_.dir().write("config.json", R"({"language": "en", "cloud_models": [{"id": "cloud:x", "name": "x", )"
                                     R"("base_url": ")" + model_.url() + R"(/v1", "api_key": "", "model": "m"}]})");
  }
  CliRun run(const std::vector<std::string>& args, const std::string& input = "") {
    return base_.run(args, input, {{"QUINDLE_AUTH_BASE", platform_.url()}});
  }
  // Joins the files kept for user "demo" under "x", the name given to the model in config.json. A
  // missing directory gives an empty string, and an unreadable file adds nothing. Directory order
  // is unspecified, so look for text within one file only.
  std::string transcripts() const {
    std::string all;
    const auto dir = base_.dir() / "history" / "demo" / "x";
    if (!std::filesystem::is_directory(dir)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) all += fileio::read_all(entry.path()).value_or("");
    return all;
  }

  DevPlatform platform_;
  LoopbackServer model_;
  bool failing_ = false;
  CliBase base_;
};

TEST_F(OneShotTest, ReplyAloneOnStandardOutputAndTheTurnKept) {
  // Signed in once at the prompt; the one-shot runs use the saved session.
  ASSERT_EQ(run({"--model=builtin"}, "demo\ndemo\n/exit\n").exit_code, 0);

  // No token is passed, so this works only with the session saved by the run before it. The three
  // words are separate arguments and must reach the model joined by single spaces.
  const CliRun asked = run({"--model=cloud:x", "what", "is", "it?"});
  EXPECT_EQ(asked.out, "the **answer**\n");
  EXPECT_EQ(asked.err, "");
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_NE(model_.requests().back().body.find("what is it?"), std::string::npos);
  EXPECT_NE(transcripts().find("<user>\nwhat is it?\n</user>\n\n<assistant>\nthe **answer**\n</assistant>"),
            std::string::npos)
      << transcripts();

  // With -p and no words on the command line, the question is read from standard input.
  const CliRun piped = run({"-p", "--model=cloud:x"}, "from the pipe\n");
  EXPECT_EQ(piped.out, "the **answer**\n");
  EXPECT_NE(model_.requests().back().body.find("from the pipe"), std::string::npos);
}

TEST_F(OneShotTest, FailuresGoToStandardErrorWithAFailingStatus) {
  const std::string token = "--token=" + platform_.token_for("demo");
  failing_ = true;
  // The two statuses tell failures apart: 1 when the sign-in or the model fails, 2 when the
  // command line itself cannot be carried out, as with an unknown model or a missing question.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {"nobody signed in", {"--model=cloud:x", "hi"}, 1, "not signed in"},  // before a token is saved
      {"the model fails", {token, "--model=cloud:x", "hi"}, 1, "quindle-cli: "},
      {"no such model", {token, "--model=nope", "hi"}, 2, "No model nope"},
      {"no question", {token, "-p"}, 2, "no question"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun result = run(c.args);
    // Even a failed run must leave standard output empty, so that a program reading the pipe does
    // not take an error for a reply.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
  }
}

}  // namespace
