/*
 * Checks the file helpers against real files in a scratch folder: line end conversion, replacing a
 * file, raw byte writes and reads, and UTF-8 names turned into paths and back. Contents are
 * written by one helper and read back by another, so a fault in either shows as a mismatch. The
 * folder listing serves to find stray files and to check names.
 */
#include "core/platform/fileio.h"

#include "core/base/text.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fileio = quindle::fileio;
using quindle::testing::ScratchDir;

TEST(LineEnds, WindowsLineEndsInBothDirections) {
  const struct {
    const char* text;
    const char* stored;
  } cases[] = {
      {"", ""},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      // A carriage return already in the text stays and gets its own line end.
      {"a\r\nb", "a\r\r\nb"},
      {"a\rb", "a\rb"},
  };
  // Each row is checked both ways, so conversion must be reversible. "a\r\nb" is stored as
  // "a\r\r\nb", and reading removes just the CR next to the LF, which gives the first CR back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fileio::to_line_ends(c.text, "\r\n"), c.stored);
    EXPECT_EQ(fileio::from_line_ends(c.stored, "\r\n"), c.text);
  }
  // Line feeds as line ends change nothing either way.
  EXPECT_EQ(fileio::to_line_ends("a\r\nb\n", "\n"), "a\r\nb\n");
  EXPECT_EQ(fileio::from_line_ends("a\r\nb\n", "\n"), "a\r\nb\n");
}

TEST(ReplaceFile, ReplacesAnExistingFileAndLeavesNoTemporary) {
  ScratchDir dir;
  const fs::path file = dir.path() / "config.json";
  ASSERT_TRUE(fileio::replace_file(file, "first"));
  ASSERT_TRUE(fileio::replace_file(file, "second, longer"));
  ASSERT_TRUE(fileio::replace_text_file(file, "{\n}"));
  // The expected bytes come from to_line_ends with its default line end, so the check does not fix
  // one platform's choice.
  EXPECT_EQ(fileio::read_all(file), fileio::to_line_ends("{\n}"));
  std::vector<std::string> names = fileio::sorted_entries(dir.path());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  // A folder in the way is not replaced.
  fs::create_directory(dir.path() / "taken");
  EXPECT_FALSE(fileio::replace_file(dir.path() / "taken", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
}

TEST(WriteAndReadBytes, BytesArriveUnchanged) {
  ScratchDir dir;
  const fs::path file = dir.path() / quindle::text::to_path("数据 é.txt");
  // Ctrl+Z and CR LF would end or change a text-mode read.
  const std::string bytes = std::string("a\r\nb\x1a", 5) + "c\n";
  // A true result stands for an error here, so success is asserted as false.
  ASSERT_FALSE(fileio::write_bytes(file, bytes));
  ASSERT_FALSE(fileio::write_bytes(file, "tail", /*append=*/true));
  EXPECT_EQ(fileio::read_all(file), bytes + "tail");

  std::string head;
  ASSERT_FALSE(fileio::read_head(file, 4, head));
  EXPECT_EQ(head, "a\r\nb");
  // Asking for more than the file holds is no error: the 7 bytes and the 4 of "tail" come back.
  ASSERT_FALSE(fileio::read_head(file, 1000, head));
  EXPECT_EQ(head, bytes + "tail");
  EXPECT_EQ(fileio::sorted_entries(dir.path()), std::vector<std::string>{"数据 é.txt"});
}

TEST(WriteAndReadBytes, FailuresSayWhy) {
  ScratchDir dir;
  // The old text shows that a failed read empties the output instead of leaving earlier contents
  // in it.
  std::string head = "stale";
  EXPECT_EQ(fileio::read_head(dir.path() / "missing", 10, head), std::errc::no_such_file_or_directory);
  EXPECT_EQ(head, "");
  EXPECT_EQ(fileio::read_head(dir.path(), 10, head), std::errc::is_a_directory);
  // The parent folder does not exist, and the write reports that instead of creating it.
  EXPECT_TRUE(fileio::write_bytes(dir.path() / "no" / "folder", "x"));
}

TEST(PathText, Utf8RoundTripsThroughPaths) {
  for (const char* name : {"plain", "中文 话题", "é/ü", "emoji 😀"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(quindle::text::from_path(quindle::text::to_path(name)), name);
  }
  // The cast is needed where paths use wide characters, as on Windows, since the separator is then
  // a wchar_t.
  EXPECT_EQ(quindle::text::from_path(quindle::text::to_path("a") / quindle::text::to_path("话")),
            std::string("a") + static_cast<char>(fs::path::preferred_separator) + "话");
}

}  // namespace
