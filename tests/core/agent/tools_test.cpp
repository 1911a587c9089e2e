/*
 * Exercises the agent's local tools with real shells, files and folders: the check for destructive
 * commands, command running, file access and output decoding. Failures come back as text starting
 * with "ERR: ", so the tests compare strings instead of catching exceptions. Many tests enter a
 * ScratchDir, which makes it the working directory that relative paths resolve against. The
 * working directory and PATH belong to the whole process, so tests that change them must not run
 * in parallel threads.
 */
#include "core/agent/tools.h"

#include "core/platform/fileio.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/regex.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quindle::testing::ScratchDir;
namespace tools = quindle::tools;

// Searching backwards from position 0 can only match at the very start, so the rest of a long
// result is not scanned.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string cwd() { return fs::current_path().string(); }

TEST(LooksDestructive, CatchesDestructiveCommandsWithTheirMatch) {
  struct Case {
    const char* command;
    // The match is the exact text found, including a character the pattern needs in front: "dir &
    // rd /s x" gives " rd" with its blank, while rd at the start of the command gives just "rd".
    const char* match;
  } cases[] = {
      {"rm -rf /tmp/x", "rm -rf"},
      {"git rm -r --cached x", "rm -r"},
      {"rm x", "rm x"},
      {"rm\tx", "rm\tx"},
      {"rm\u3000x", "rm\u3000x"},   // ideographic space is white space
      {"rm\vx", "rm\vx"},           // so is the vertical tab
      {"删除文件 rm -rf x", "rm -rf"},  // a blank leaves a boundary before rm
      {"rmdir x", "rmdir"},
      {"dir & rd /s x", " rd"},
      {"rd /s /q x", "rd"},
      {"del /q a.txt", "del"},
      {"(del x)", "(del"},
      {"echo hi\ndel x", "\ndel"},  // a later line counts: the line break is white space
      {"erase a.txt", "erase"},
      {"FORMAT c:", "FORMAT c:"},
      {"format  D:", "format  D:"},
      {"shred -u f", "shred"},
      {"truncate -s 0 f", "truncate"},
      {": > log.txt", ": > "},
      {"mkfs.ext4 /dev/sdb", "mkfs"},
      {"Get-ChildItem | Remove-Item", "Remove-Item"},
      {"Remove-ItemProperty -Path x", "Remove-Item"},
      {"Clear-Content x", "Clear-Content"},
      {"Clear-Item x", "Clear-Item"},
      {"Format-Volume -DriveLetter D", "Format-Volume"},
      {"find . -name *.tmp -delete", "find . -name *.tmp -delete"},
      {"find .\n-name x -delete", "find .\n-name x -delete"},  // the lazy gap spans lines
      {"find a -delete; find b -delete", "find a -delete"},    // and stops at the first
      {"dd if=/dev/zero of=x", "dd "},
      {"python -c \"import os; os.remove('x')\"", "os.remove"},
      {"python -c \"os.rmdir('x')\"", "rmdir"},  // the earlier rmdir pattern wins
      {"python -c \"os.unlink('x')\"", "os.unlink"},
      {"python -c \"import shutil; shutil.rmtree('x')\"", "shutil.rmtree"},
      {"python -c \"p.unlink()\"", ".unlink("},
      {"node -e \"rmtree()\"", "rmtree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto match = tools::looks_destructive(c.command);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(*match, c.match);
  }
}

TEST(LooksDestructive, LeavesHarmlessCommandsAlone) {
  // These rows sit just outside the patterns. Chinese characters count as word characters, so
  // without a blank there is no boundary before rm; "rm" followed by nothing but blanks names no
  // target; and in "find . ; echo -delete" the gap may not cross the semicolon.
  const char* cases[] = {
      "DEL a.txt", "Del a.txt", "remove-item x", "echo hi > file", "find . | xargs rm",
      "findstr x -delete", "find . ; echo -delete", "add x", "echo ord word", "rm",
      "rm  ", "删除文件rm -rf x", "firm x", "echo model", "dir", "formatd:", "a:>b",
      "",
  };
  for (const char* command : cases) {
    SCOPED_TRACE(command);
    const auto match = tools::looks_destructive(command);
    // The streamed *match is evaluated only when the expectation fails, which is exactly when
    // there is a value to read.
    EXPECT_FALSE(match.has_value()) << *match;
  }
}

TEST(LooksDestructive, InvalidUtf8ReadsAsReplacementCharacters) {
  // U+FFFD is not a word character, so it leaves a boundary before rm.
  EXPECT_EQ(tools::looks_destructive("\xff\xfe" "rm -rf x").value_or("none"), "rm -rf");
}

// The find ... -delete check is searched in one pass rather than by the regex
// engine; it must give exactly what the regex gives.
TEST(LooksDestructive, FindDeleteAgreesWithTheRegex) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(R"(find\b[^|;]*?-delete)"), 0, parse_error, status));
  ASSERT_TRUE(U_SUCCESS(status));
  // Pieces that can trip no other pattern.
  const char* pieces[] = {"find", "find", " ", "|", ";", "-delete", "-delete", "x", "\n",
                          "\xC3\xA9", "_", "-", "de", "\xF0\x9D\x92\xB3", "finder", "7"};
  // The fixed seed repeats the same commands on each run with a given standard library, so a
  // failing round can be reproduced.
  std::mt19937 random(20240611);
  // "find" and "-delete" are listed twice and so come up in 2 of 16 draws each, which makes
  // matches frequent enough to test. A length of 0 gives the empty command.
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string command;
    for (std::size_t n = length(random); n > 0; --n) command += pieces[piece(random)];
    SCOPED_TRACE(command);
    const auto input = icu::UnicodeString::fromUTF8(command);
    // An ICU matcher refers to its input rather than copying it, so input must stay alive and
    // unchanged until the match is read.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    std::optional<std::string> expected;
    if (matcher->find()) {
      std::string text;
      expected = matcher->group(status).toUTF8String(text);
    }
    // Comparing the optionals covers both sides: whether there is a match at all, and its exact
    // text.
    ASSERT_EQ(tools::looks_destructive(command), expected);
  }
}

TEST(RunCmd, ResultForms) {
  struct Case {
    const char* command;
    // White space is trimmed at both ends, so output of only blanks and line breaks counts as
    // none. Death by a signal shows as the negative signal number: KILL is 9, hence rc=-9.
    const char* result;
  } cases[] = {
      {"true", "[OK] (command finished with no output)"},
      {"echo oops >&2; exit 1", "[FAIL(rc=1)] oops"},
      {"echo err >&2; echo out", "[OK] out\nerr"},  // all of stdout, then all of stderr
      {"printf '\\n\\n  a\\r\\nb\\rc\\r\\n\\n'", "[OK] a\nb\nc"},
      {"printf '\\377ok'", "[OK] \xEF\xBF\xBDok"},
      {"printf '\\n \\n'; exit 7", "[FAIL(rc=7)] (command finished with no output)"},
      {"kill -KILL $$", "[FAIL(rc=-9)] (command finished with no output)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(tools::run_cmd(c.command), c.result);
  }
}

TEST(RunCmd, HugeOutputShowsHeadNoteAndTailOfEachStream) {
  // 10 MB of "0123456789\n" on stdout and 5 MB of "abcdefghi\n" on stderr; 2 MiB of
  // each is kept at either end.
  const std::string result =
      tools::run_cmd("yes 0123456789 | head -c 10000000; yes abcdefghi | head -c 5000000 >&2");
  // Head and tail together keep 2 * 2097152 = 4194304 bytes, so 10000000 - 4194304 = 5805696 are
  // left out here and 5000000 - 4194304 = 805696 on stderr.
  const std::string out_note = "[... 5805696 bytes of output left out ...]";
  const std::string err_note = "[... 805696 bytes of output left out ...]";
  EXPECT_EQ(result.rfind("[OK] 0123456789\n0123456789\n", 0), 0u);
  // The cuts fall inside lines. A stdout line has 11 bytes and 2097152 leaves remainder 2, so the
  // head ends in "01"; the tail starts at byte 7902848, remainder 8, so it begins with "89".
  EXPECT_NE(result.find("\n01\n" + out_note + "\n89\n0123456789\n"), std::string::npos);
  // 10000000 is 10 more than a multiple of 11, so stdout ends without a line break and stderr
  // follows directly on the same line.
  EXPECT_NE(result.find("0123456789abcdefghi\n"), std::string::npos);
  EXPECT_NE(result.find("\nab\n" + err_note + "\ni\nabcdefghi\n"), std::string::npos);
  EXPECT_EQ(result.substr(result.size() - 20), "\nabcdefghi\nabcdefghi");
  // 5 is the length of "[OK] ", each stream adds its kept bytes and the two line breaks around its
  // note, and the last 1 is the final line break that trimming removes.
  EXPECT_EQ(result.size(), 5 + 2 * (4194304 + 2) + out_note.size() + err_note.size() - 1);
}

TEST(RunCmd, RunsInTheWorkingDirectory) {
  ScratchDir dir(/*enter=*/true);
  // The path of the scratch folder may lead through a symbolic link, so it is resolved before it
  // is compared with what pwd reports.
  EXPECT_EQ(tools::run_cmd("pwd"), "[OK] " + fs::canonical(dir.path()).string());
}

TEST(RunCmd, TimeLimitNamesTheCommand) {
  EXPECT_EQ(tools::run_cmd("sleep 20", 200ms), "ERR: command timed out after 0.2 seconds: sleep 20");
}

// Puts fake PowerShell programs on PATH for the lifetime of the object.
class FakePowerShell {
 public:
  // Each fake is a shell script that prints its own name and a colon, then every argument followed
  // by a bar. An argument split in two would therefore show up as an extra bar.
  explicit FakePowerShell(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const auto program = dir_.write(name, std::string("#!/bin/sh\nprintf '") + name + ":'; printf '%s|' \"$@\"\n");
      fs::permissions(program, fs::perms::owner_all);
    }
    // The value is copied before setenv, which may invalidate the pointer. PATH is then replaced
    // rather than extended, so a PowerShell installed on the machine cannot be picked up.
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so PATH no longer points at the scratch folder by the
  // time that object goes.
  ~FakePowerShell() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  ScratchDir dir_;
  std::string saved_;
};

TEST(RunPowershell, FindsPowershellThenPwshAndPassesTheScriptAsOneArgument) {
  // The quotes, semicolon and $x would be changed by a shell that parsed the script again; getting
  // them back unaltered shows that it was passed as one argument.
  const std::string script = "Get-Date; echo 'a b' \"$x\"";
  const std::string args = "-NoProfile|-ExecutionPolicy|Bypass|-Command|" + script + "|";
  {
    // The braces end each fake's lifetime, which restores PATH before the next one is set up.
    FakePowerShell fake({"pwsh"});
    EXPECT_EQ(tools::run_powershell(script), "[OK] pwsh:" + args);
  }
  {
    // pwsh is listed first and still loses, so the choice follows the tool's own order of
    // preference.
    FakePowerShell fake({"pwsh", "powershell"});
    EXPECT_EQ(tools::run_powershell(script), "[OK] powershell:" + args);
  }
  {
    FakePowerShell none({});
    EXPECT_TRUE(starts_with(tools::run_powershell(script), "ERR: "));
  }
}

TEST(WriteFile, WritesUtf8CreatingFolders) {
  ScratchDir dir(/*enter=*/true);
  // Read only after the scratch folder has been entered, since the results name absolute paths
  // below it.
  const std::string base = cwd();
  struct Case {
    const char* path;
    const char* content;
    // The size is in bytes, so the two characters of "你好" count as 6. The path is reported with
    // ".." already resolved: "x/../lines.txt" becomes lines.txt directly under the base.
    std::string result;
    const char* file;
  } cases[] = {
      {"a/b/notes.txt", "你好", "WROTE " + base + "/a/b/notes.txt (6 bytes)", "a/b/notes.txt"},
      {"x/../lines.txt", "a\nb", "WROTE " + base + "/lines.txt (3 bytes)", "lines.txt"},
      {"empty.txt", "", "WROTE " + base + "/empty.txt (0 bytes)", "empty.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tools::write_file(c.path, c.content), c.result);
    // The fallback text keeps a file that was never written from passing as the empty one.
    EXPECT_EQ(quindle::fileio::read_all(c.file).value_or("<missing>"), c.content);
  }
  // An absolute path is kept as it is, and shorter content replaces longer.
  const auto absolute = (dir / "abs.txt").string();
  dir.write("abs.txt", "a much longer earlier content");
  EXPECT_EQ(tools::write_file(absolute, "new"), "WROTE " + absolute + " (3 bytes)");
  EXPECT_EQ(quindle::fileio::read_all(absolute).value_or(""), "new");
}

TEST(WriteFile, FailuresAreErrTexts) {
  ScratchDir dir(/*enter=*/true);
  dir.write("plain", "x");
  fs::create_directory(dir / "folder");
  // Three causes of failure: the target is a folder, a parent is a plain file, and the path is
  // empty.
  for (const char* path : {"folder", "plain/inside.txt", ""}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(starts_with(tools::write_file(path, "x"), "ERR: "));
  }
  EXPECT_EQ(quindle::fileio::read_all(dir / "plain").value_or(""), "x");
}

TEST(ReadFile, DecodesNormalisesAndCuts) {
  ScratchDir dir(/*enter=*/true);
  std::string long_ascii(30000, 'a');
  std::string four_byte;
  for (int i = 0; i < 30000; ++i) four_byte += "\xF0\x9F\x98\x80";
  std::string crlf;
  for (int i = 0; i < 30000; ++i) crlf += "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    // The cut is at 20000 characters, not bytes: the four-byte row keeps 80000 bytes. Line ends
    // are converted first, as 30000 CRLF pairs still give 20000 line breaks; cutting first would
    // leave 10000. A leading byte order mark is kept.
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"line ends", "a\r\nb\rc\n\r\n", "a\nb\nc\n\n"},
      {"bom", "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},
      {"invalid", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"long", long_ascii, std::string(20000, 'a')},
      {"four byte", four_byte, four_byte.substr(0, 20000 * 4)},
      {"crlf", crlf, std::string(20000, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("f.txt", c.bytes);
    // Comparing inside EXPECT_TRUE keeps a failure from printing texts of up to 80000 bytes.
    EXPECT_TRUE(tools::read_file("f.txt") == c.expected);
  }
}

TEST(ReadFileAndListDir, FailuresAreErrTexts) {
  ScratchDir dir(/*enter=*/true);
  dir.write("file.txt", "x");
  fs::create_directory(dir / "folder");
  EXPECT_TRUE(starts_with(tools::read_file("missing.txt"), "ERR: "));
  EXPECT_TRUE(starts_with(tools::read_file("folder"), "ERR: "));
  EXPECT_TRUE(starts_with(tools::list_dir("missing"), "ERR: "));
  EXPECT_TRUE(starts_with(tools::list_dir("file.txt"), "ERR: "));
}

TEST(ToolsPermissions, UnreadableAndUnwritablePlacesAreErrTexts) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  ScratchDir dir(/*enter=*/true);
  dir.write("locked/secret.txt", "x");
  fs::permissions(dir / "locked/secret.txt", fs::perms::none);
  EXPECT_TRUE(starts_with(tools::read_file("locked/secret.txt"), "ERR: "));
  // Permissions are tightened step by step: reading the file needs a folder that can be entered,
  // so the folder loses write permission only after that check, and everything else just before
  // the listing.
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(starts_with(tools::write_file("locked/new.txt", "x"), "ERR: "));
  fs::permissions(dir / "locked", fs::perms::none);
  EXPECT_TRUE(starts_with(tools::list_dir("locked"), "ERR: "));
}

TEST(ListDir, SortsByCodePoint) {
  ScratchDir dir(/*enter=*/true);
  EXPECT_EQ(tools::list_dir(), "(empty)");
  for (const char* name : {"b.txt", "A.txt", "a.txt", ".hidden", "\xC3\xA9.txt", "z.txt"}) dir.write(name, "");
  fs::create_directory(dir / "sub");
  // Code points put "A" (0x41) before "a" (0x61) and é (U+00E9) after "z", where a language-aware
  // sort would place é near e. Hidden files and folders are listed too, with no mark to tell them
  // apart.
  EXPECT_EQ(tools::list_dir(), ".hidden\nA.txt\na.txt\nb.txt\nsub\nz.txt\n\xC3\xA9.txt");
  EXPECT_EQ(tools::list_dir(dir.path().string()), tools::list_dir("."));
}

TEST(FileExistsNonempty, OnlyNonEmptyThingsCount) {
  ScratchDir dir(/*enter=*/true);
  dir.write("empty.txt", "");
  dir.write("full.txt", "x");
  struct Case {
    std::string path;
    // A missing path gives false rather than an error, so callers cannot tell it from an empty
    // file.
    bool expected;
  } cases[] = {
      {"missing.txt", false}, {"empty.txt", false}, {"full.txt", true},
      {"./sub/../full.txt", true}, {(dir / "full.txt").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tools::file_exists_nonempty(c.path), c.expected);
  }
}

TEST(DecodeOutput, ConsoleEncodings) {
  // A CRLF pair becomes one line break, as does a lone CR, and the byte that is not valid UTF-8
  // becomes U+FFFD.
  EXPECT_EQ(tools::decode_output("a\r\nb\rc\xFF"), "a\nb\nc\xEF\xBF\xBD");
  EXPECT_EQ(tools::decode_gbk("\xC4\xE3\xBA\xC3"), "你好");
  EXPECT_EQ(tools::decode_gbk("ok\x81"), "ok\xEF\xBF\xBD");  // a lead byte without its partner
}

}  // namespace
