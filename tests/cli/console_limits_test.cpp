// What keeps the console quick without changing what it shows: a streamed reply is
// written in batches but never held back while the program waits on the network,
// and the recalled history stays within its budget.
#include "support/cli_driver.h"
#include "support/devplatform.h"
#include "support/loopback_server.h"

#include "core/engine/modelman.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace quindle::testing;

std::string chunk(const std::string& content) {
  return sse({R"({"choices":[{"delta":{"content":")" + content + R"("}}]})"});
}

TEST(StreamOutputTest, ArrivedPiecesAreOnScreenWhileTheServerPauses) {
  DevPlatform platform;
  ASSERT_FALSE(platform.url().empty());
  LoopbackServer server;
  server.on([&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&server](std::size_t, httplib::DataSink& sink) {
      // Two pieces in one read, then silence until the test has seen them.
      const std::string first = chunk("early ") + chunk("bird");
      sink.write(first.data(), first.size());
      server.release().wait();
      const std::string rest = chunk(" late") + sse({"[DONE]"});
      sink.write(rest.data(), rest.size());
      sink.done();
      return true;
    });
  });
  CliBase base;
  base.dir().write("config.json", R"({"language": "en", "cloud_models": [{"id": "cloud:x", "name": "x", "base_url": ")" +
                                      server.url() + R"(/v1", "api_key": "", "model": "m"}]})");
  PtySession pty(base.program(), {"--token=" + platform.token_for("demo"), "--model=cloud:x"},
                 {{"QUINDLE_AUTH_BASE", platform.url()}});
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  pty.send("go\r");
  const bool shown = pty.wait_for("early bird", std::chrono::seconds(5));
  server.release().release();
  ASSERT_TRUE(shown) << pty.screen();
  ASSERT_TRUE(pty.wait_for("early bird late\r\n")) << pty.screen();
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  pty.send("/exit\r");
  EXPECT_EQ(pty.wait_exit(), 0);
}

// The length printed for a recalled topic, or -1 when the screen shows none.
long recalled_length(const std::string& screen) {
  std::smatch m;
  if (!std::regex_search(screen, m, std::regex(R"(\(loaded (\d+) chars)"))) return -1;
  return std::stol(m[1]);
}

TEST(RecallBudgetTest, TheConsoleRecallsAtMostTheConfiguredCharacters) {
  DevPlatform platform;
  ASSERT_FALSE(platform.url().empty());
  CliBase base;
  const std::string topic = quindle::modelman::BUILTIN_NAME;
  std::string big = "<system>\ns\n</system>\n\n";
  for (int i = 0; i < 2000; ++i) big += "<user>\nturn " + std::to_string(i) + "\n</user>\n\n";
  base.dir().write("history/" + topic + "/20200101_000000_00000000.txt", big);

  const auto start = [&](const std::string& config) {
    base.dir().write("config.json", config);
    return base.run({"--token=" + platform.token_for("demo"), "--model=builtin"}, "/exit\n",
                    {{"QUINDLE_AUTH_BASE", platform.url()}}).out;
  };
  const std::string fallback = start(R"({"language": "en"})");
  EXPECT_GT(recalled_length(fallback), 23000) << fallback;
  EXPECT_LE(recalled_length(fallback), 24000) << fallback;
  const std::string small = start(R"({"language": "en", "recall_chars": 2000})");
  EXPECT_GT(recalled_length(small), 0) << small;
  EXPECT_LE(recalled_length(small), 2000) << small;
  EXPECT_EQ(recalled_length(start(R"({"language": "en", "recall_chars": 0})")), -1);
}

}  // namespace
