// Two accounts on one console base folder: neither sees the other's topics, on the
// screen, in an export or in what goes to the model.
#include "support/cli_driver.h"
#include "support/devplatform.h"
#include "support/loopback_server.h"

#include "core/platform/fileio.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle;
using namespace quindle::testing;

TEST(AccountTopicsTest, AnAccountSeesNoneOfAnotherAccountsTopics) {
  DevPlatform platform;
  ASSERT_FALSE(platform.url().empty());
  LoopbackServer model;
  model.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(sse({R"({"choices":[{"delta":{"content":"noted"}}]})", "[DONE]"}), "text/event-stream");
  });
  CliBase base;
  base.dir().write("config.json", R"({"language": "en", "cloud_models": [{"id": "cloud:x", "name": "x", "base_url": ")" +
                                      model.url() + R"(/v1", "api_key": "", "model": "m"}]})");
  // A topic from before accounts had folders of their own: the first account gets it.
  base.dir().write("history/old/20200101_000000_00000000.txt", "<user>\nOLD-SECRET\n</user>\n\n");
  const auto chat = [&](const std::string& user, const std::string& input) {
    return base.run({"--token=" + platform.token_for(user), "--model=cloud:x"}, input,
                    {{"QUINDLE_AUTH_BASE", platform.url()}});
  };

  const CliRun a = chat("demo", "A-SECRET one\n/topic work\nA-SECRET two\n/exit\n");
  ASSERT_EQ(a.exit_code, 0) << a.out;
  const std::size_t a_requests = model.requests().size();
  ASSERT_EQ(a_requests, 2u);

  const CliRun b = chat("nomail", "B asks\n/topics\n/topic work\n/recall\n/topic old\n/export b.md\n/exit\n");
  EXPECT_NE(b.out.find("you> Topics: x\n"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("you> [*] Topic work has no history yet\n"), std::string::npos) << b.out;
  for (const std::string& secret : {"A-SECRET", "OLD-SECRET"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(b.out.find(secret), std::string::npos) << b.out;
    EXPECT_EQ(fileio::read_all(base.dir() / "b.md").value_or("").find(secret), std::string::npos);
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), a_requests + 1);
    EXPECT_EQ(requests.back().body.find(secret), std::string::npos) << requests.back().body;
  }

  // The first account still has everything, the old topic included.
  const CliRun again = chat("demo", "/topics\n/topic old\n/exit\n");
  EXPECT_NE(again.out.find("you> Topics: old, work, x\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("[*] Switched to topic: old (loaded"), std::string::npos) << again.out;
}

}  // namespace
