// The console's attachments end to end: -f on the command line, /attach with a path
// holding Chinese characters, spaces and quotes, /attachments, /detach, and what the
// transcript keeps of them.
#include "cli/attach_command.h"
#include "support/cli_driver.h"
#include "support/devplatform.h"
#include "support/images.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quindle;
using namespace quindle::testing;

// Drives the console through a pseudo-terminal, queueing two files and dropping one before a
// message is sent, and tests the path splitter directly on its own. The terminal steps build on
// one another: the numbers shown by /attachments are those /detach takes, and the message consumes
// what is left. The transcripts are read from disk after the program has exited, joined in no
// fixed order, so checks on them may look for text but not for its position.
std::string read_all_transcripts(const std::filesystem::path& history) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(history)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST(AttachConsoleTest, FilesGoWithTheNextMessageAndTheTranscriptKeepsReferences) {
  DevPlatform platform;
  ASSERT_FALSE(platform.url().empty());
  CliBase base;
  base.dir().write("config.json", R"({"language": "en"})");
  // The size expected on screen comes from this content: 11 bytes for the first line with its
  // newline and 12 for the second make 23 B.
  const auto notes = base.dir().write("in/notes.txt", "first line\nsecond line\n");
  const std::string odd_name = "季度 报告 \"终稿\".png";
  base.dir().write("in/" + odd_name, png_image(120, 80));

  PtySession pty(base.program(),
                 {"--token=" + platform.token_for("demo"), "--model=builtin", "-f", notes.string(), "--file",
                  (base.dir() / "in" / "missing.txt").string()},
                 {{"QUINDLE_AUTH_BASE", platform.url()}, {"TERM", "xterm"}});
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  EXPECT_NE(pty.screen().find("[+] Attached: notes.txt · text, 2 lines · 23 B"), std::string::npos) << pty.screen();
  EXPECT_NE(pty.screen().find("[!] File not found: missing.txt"), std::string::npos) << pty.screen();

  // Single quotes wrap the name because it holds spaces and double quotes, while the folder before
  // them stays bare; the splitter joins both into one path.
  pty.send("/attach " + (base.dir() / "in").string() + "/'" + odd_name + "'\r");
  ASSERT_TRUE(pty.wait_for("[+] Attached: " + odd_name + " · image 120×80")) << pty.screen();
  pty.send("/attachments\r");
  ASSERT_TRUE(pty.wait_for("  2. " + odd_name)) << pty.screen();
  pty.send("/detach 1\r");
  ASSERT_TRUE(pty.wait_for("[-] Removed: notes.txt")) << pty.screen();
  // One file is left after the first removal, so 5 is out of range and brings the usage line
  // instead of removing anything.
  pty.send("/detach 5\r");
  ASSERT_TRUE(pty.wait_for("[*] Usage: /detach N or /detach all")) << pty.screen();

  pty.send("what is it?\r");
  ASSERT_TRUE(pty.wait_for("I was given 1 attachment(s):")) << pty.screen();
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  // Sent with that message, gone from the waiting list.
  pty.send("/attachments\r");
  ASSERT_TRUE(pty.wait_for("[*] No attachments waiting")) << pty.screen();
  pty.send("/exit\r");
  EXPECT_EQ(pty.wait_exit(), 0) << pty.screen();

  const std::string transcripts = read_all_transcripts(base.dir() / "history");
  EXPECT_NE(transcripts.find("[attachment] " + odd_name + " · image · "), std::string::npos) << transcripts;
  // The text file was detached before the message went out, so not even its name may reach the
  // transcript.
  EXPECT_EQ(transcripts.find("notes.txt"), std::string::npos);
  EXPECT_EQ(transcripts.find("base64"), std::string::npos);
}

TEST(AttachConsoleTest, AttachLinesSplitIntoPaths) {
  // A quote of the other kind inside a quoted part is literal, quoted and bare pieces that touch
  // form one path, and outer blanks produce no empty entries.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a.txt b.txt", {"a.txt", "b.txt"}},
      {"\"my file.txt\" 'it\"s.png'", {"my file.txt", "it\"s.png"}},
      {"  dir/'报告 终稿'.md  ", {"dir/报告 终稿.md"}},
      {"", {}},
  };
  for (const auto& [line, paths] : cases) EXPECT_EQ(cli::split_paths(line), paths) << line;
}

}  // namespace
