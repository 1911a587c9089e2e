/*
 * Runs real /bin/sh scripts as child processes and checks how lines are read and written, where
 * error output goes and what is left after the end, then checks the size limit of the rotating
 * log. The process tests get their child from start_shell, talk to it with write and read_line,
 * and stop it with end or by dropping the pointer. They need /proc and shell tools such as setsid,
 * so they suit Linux.
 */
#include "core/platform/child.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace {

using quindle::child::Child;
using quindle::child::Options;
using quindle::child::ReadStatus;
using quindle::child::RotatingLog;
using quindle::testing::ScratchDir;
using namespace std::chrono_literals;

// A failed start is recorded here but still returns a null pointer, because gtest's fatal
// assertions need a void function. Each caller therefore has to assert the pointer before using
// it.
std::unique_ptr<Child> start_shell(const std::string& script, const Options& options = {}) {
  std::string error;
  auto child = Child::start({"/bin/sh", "-c", script}, options, error);
  EXPECT_TRUE(child) << error;
  return child;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True while the process exists and is not a zombie (an orphan may wait to be reaped).
bool alive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold a ')', so the last one is searched
  // for. In "12 (sh) S 1" the state letter S is two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

TEST(Child, LinesGoBothWaysAndTheErrorStreamLandsInTheLog) {
  ScratchDir dir;
  Options options;
  options.error_log = dir / "logs" / "server.log";
  auto child = start_shell("echo ready >&2; while read -r line; do echo \"got $line\"; done; printf tail", options);
  ASSERT_TRUE(child);
  // The shell's read keeps the CR of the second line, so "got two" comes back with CR LF and
  // read_line has to take both off.
  ASSERT_TRUE(child->write("one\ntwo\r\n", 1s));
  std::string line;
  ASSERT_EQ(child->read_line(line, 1024), ReadStatus::line);
  EXPECT_EQ(line, "got one");
  ASSERT_EQ(child->read_line(line, 1024), ReadStatus::line);
  EXPECT_EQ(line, "got two");  // CR LF line ends count as line ends
  child->end(2s);  // closing the input ends the loop; the last line has no line end
  EXPECT_EQ(child->read_line(line, 1024), ReadStatus::closed);
  EXPECT_EQ(slurp(dir / "logs" / "server.log"), "ready\n");
}

TEST(Child, AnOverLongLineIsSkippedToItsEnd) {
  // The first line is 5000 characters, five times the bound. The sleep keeps the stream open, so
  // "short" must arrive without the child's exit.
  auto child = start_shell("head -c 5000 /dev/zero | tr '\\0' x; echo; echo short; sleep 5");
  ASSERT_TRUE(child);
  std::string line;
  EXPECT_EQ(child->read_line(line, 1000), ReadStatus::too_long);
  ASSERT_EQ(child->read_line(line, 1000), ReadStatus::line);
  EXPECT_EQ(line, "short");
}

// Whatever the child started ends with it: in its process group, in a session of its
// own (setsid), or left behind by a child that has exited already.
TEST(Child, EndReachesEverythingTheChildStartedEvenWhenItIgnoresItsInput) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"process group", "trap '' TERM; sleep 60 & echo $!; sleep 60"},
      {"own session", "trap '' TERM; setsid sleep 60 & echo $!; sleep 60"},
      {"orphaned", "setsid sleep 60 & echo $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start_shell(c.script);
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_EQ(child->read_line(line, 100), ReadStatus::line);
    const long grandchild = std::stol(line);
    // Without this check a sleep that never ran would pass the last check of the loop.
    ASSERT_TRUE(alive(grandchild));
    const auto started = std::chrono::steady_clock::now();
    // A read is left waiting on purpose: end has to release it, or the join would last as long as
    // the 60 second sleeps.
    std::thread reader([&] { child->read_line(line, 100); });
    child->end(200ms);
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(child->running());
    for (int i = 0; i < 50 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(grandchild));
  }
}

TEST(Child, ReportsWhatCannotStartAndWhatHasExited) {
  std::string error;
  EXPECT_FALSE(Child::start({"no-such-program-here"}, {}, error));
  EXPECT_EQ(error, "cannot run no-such-program-here: program not found");

  auto child = start_shell("exit 0");
  ASSERT_TRUE(child);
  std::string line;
  EXPECT_EQ(child->read_line(line, 100), ReadStatus::end);
  for (int i = 0; i < 100 && child->running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(child->write(std::string(1 << 20, 'x'), 1s));  // nobody reads: refused, no SIGPIPE
}

TEST(RotatingLog, KeepsOneOlderFileAtTheLimit) {
  ScratchDir dir;
  const auto path = dir / "a.log";
  // With a limit of 10, the 13 bytes of the first append are split: ten end up in a.log.1 and
  // "abc" begins the new a.log, which "de" then joins.
  RotatingLog log(path, 10);
  log.append("0123456789abc");
  log.append("de");
  auto older = path;
  older += ".1";
  EXPECT_EQ(slurp(older), "0123456789");
  EXPECT_EQ(slurp(path), "abcde");
}

}  // namespace
