// /docs on the console: a collection added and indexed with a progress line, switched on
// for the topic, a turn whose request carries the numbered sources and whose answer lists
// the sources it cited, updates after edits, a damaged index rebuilt, and removal.
#include "support/cli_driver.h"
#include "support/devplatform.h"
#include "support/loopback_server.h"

#include "core/base/json.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::testing;

// Wraps the text in one streamed chat event. It goes into the JSON unescaped, so it must not
// contain quotes, backslashes or line breaks.
std::string chunk(const std::string& content) {
  return sse({R"({"choices":[{"delta":{"content":")" + content + R"("}}]})"});
}

// Each test gets its own platform, model server and base folder, so recorded requests and index
// files never mix between tests.
class DocsConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform_.url().empty());
    // Every request gets the same answer. Mark [1] matches a source that is sent and [9] matches
    // none, which tests the filtering of the source list.
    server_.on([](const httplib::Request&, httplib::Response& res) {
      res.set_content(chunk("Otters sleep holding hands [1]; see also [9].") + sse({"[DONE]"}), "text/event-stream");
    });
    base_.dir().write("config.json", R"({"language": "en", "cloud_models": [{"id": "cloud:x", "name": "x",
      "base_url": ")" + server_.url() + R"(/v1", "api_key": "", "model": "m"}]})");
    // Three lines with the heading, which is why the source is later cited as otters.md:1-3.
    base_.dir().write("notes/otters.md", "# Otters\n\nSea otters hold hands while they sleep.\n");
    base_.dir().write("notes/other.md", "Nothing to see.\n");
    // Holds the search word but lies in a hidden folder. If it were indexed, the expected count of
    // 2 files would become 3.
    base_.dir().write("notes/.git/config", "otters in a hidden folder\n");
  }
  std::string notes() const { return quindle::text::from_path(base_.dir() / "notes"); }

  DevPlatform platform_;
  LoopbackServer server_;
  CliBase base_;
};

TEST_F(DocsConsole, AddSwitchOnAskAndSeeTheCitedSourceOnAPty) {
  PtySession pty(base_.program(), {"--token=" + platform_.token_for("demo"), "--model=cloud:x"},
                 {{"QUINDLE_AUTH_BASE", platform_.url()}});
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  pty.send("/docs add notes " + notes() + "\r");
  // The hidden file is not counted as skipped either; it does not enter the figures at all.
  ASSERT_TRUE(pty.wait_for("[*] notes is up to date: 2 files, 2 read, 0 renamed, 0 removed, 0 skipped")) << pty.screen();
  EXPECT_NE(pty.screen().find("[indexing] notes: "), std::string::npos) << pty.screen();
  pty.send("/docs on notes\r");
  ASSERT_TRUE(pty.wait_for("[*] Collection notes is on for topic")) << pty.screen();
  pty.send("How do otters sleep?\r");
  ASSERT_TRUE(pty.wait_for("Sources:\r\n  [1] otters.md:1-3  " + notes() + "/otters.md\r\n")) << pty.screen();
  EXPECT_NE(pty.screen().find("[docs] searched notes: 1 chunks used (1 found), "), std::string::npos);
  EXPECT_EQ(pty.screen().find("[9]  "), std::string::npos);  // a mark naming no source sent
  pty.send("/exit\r");
  EXPECT_EQ(pty.wait_exit(), 0);

  const std::vector<RecordedRequest> requests = server_.requests();
  // Only the question reaches the model; adding the collection and switching it on send no
  // request.
  ASSERT_EQ(requests.size(), 1u);
  const auto body = quindle::jsonutil::parse(requests[0].body);
  ASSERT_TRUE(body);
  // The last message is the user's turn. The numbered sources come first and the typed question
  // ends it.
  const std::string user = (*body)["messages"].back()["content"];
  EXPECT_NE(user.find("[1] otters.md:1-3\n# Otters\n\nSea otters hold hands while they sleep.\n"), std::string::npos)
      << user;
  EXPECT_TRUE(user.ends_with("How do otters sleep?")) << user;
  EXPECT_EQ(user.find("Nothing to see"), std::string::npos);
}

TEST_F(DocsConsole, UpdatesAfterEditsRebuildsADamagedIndexAndRemoves) {
  // Each call starts a new process on the same folder, so the second run works with the collection
  // and index left by the first.
  auto run = [this](const std::string& input) {
    return base_.run({"--token=" + platform_.token_for("demo"), "--model=cloud:x"}, input,
                     {{"QUINDLE_AUTH_BASE", platform_.url()}});
  };
  // The second add reuses the name with a folder that does not exist. It is refused, and the
  // listing still shows the first collection with its 2 files.
  CliRun first = run("/docs add notes " + notes() + "\n/docs add notes /no/such/folder\n/docs\n/exit\n");
  EXPECT_NE(first.out.find("[!] Folder does not exist or cannot be read: /no/such/folder"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("[*] notes: 2 files, 2 chunks, 0 skipped, updated "), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("[indexing]"), std::string::npos);  // no progress line on a pipe

  base_.dir().write("notes/other.md", "Now something about beavers.\n");
  // 4096 bytes of X are no database. The write-ahead log is emptied next, so no pages kept there
  // can stand in for the overwritten ones.
  base_.dir().write("docs.db", std::string(4096, 'X'));
  base_.dir().write("docs.db-wal", "");
  CliRun second = run("/docs update\n/docs remove notes\n/docs\n/docs on notes\n/docs frobnicate\n/exit\n");
  EXPECT_NE(second.out.find("[!] The index file is damaged"), std::string::npos) << second.out;
  // Only other.md was edited, yet both files are read, since a rebuilt index starts empty. The
  // collection itself is still known after its index was lost.
  EXPECT_NE(second.out.find("[*] notes is up to date: 2 files, 2 read"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("[*] Collection notes removed (the files themselves are untouched)\n"
                            "you> [*] No document collections yet"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("[!] No collection named notes"), std::string::npos);
  EXPECT_NE(second.out.find("usage: /docs"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(base_.dir() / "notes/otters.md"));
}

}  // namespace
