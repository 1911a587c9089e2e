/*
 * Each case gives `run` or `run_shell` a real command and checks the returned outcome, exit code,
 * collected output and error text. `Options` carries the settings a case changes: input, output
 * limit, time limit, grace periods, folder, environment and stop signal. Timing cases measure the
 * call with a steady clock and compare it with a bound well below the child's own sleep, so a call
 * that waited for the child fails. Where a process may outlive the call, the shell prints its pid
 * and the test looks it up in `/proc`, which ties these cases to Linux.
 */
#include "core/platform/process.h"

#include "core/base/text.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using quindle::process::Options;
using quindle::process::Outcome;
using quindle::process::run;
using quindle::process::run_shell;
using quindle::testing::ScratchDir;
using namespace std::chrono_literals;

// True while a process with this pid exists and is not a zombie.
bool process_alive(pid_t pid) {
  // The stat line reads `pid (name) state ...`, and the name may itself hold spaces and brackets.
  // Searching for the last `)` gets past them: in `812 (a) b) S 1` it finds the second bracket,
  // and the state letter stands two characters later. A missing file means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Polls every 20 ms, because a grandchild is not ours to wait for with `waitpid`. The check after
// the loop counts a death that happened during the last sleep.
bool died_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !process_alive(pid);
}

TEST(ProcessRun, ExitCodesAndSeparateStreams) {
  struct Case {
    const char* command;
    // Exit status as the shell gave it, or the negated signal number if a signal ended it: `kill
    // -KILL $$` gives -9, which no ordinary exit status can equal.
    int exit_code;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf abc; exit 3", 3, "abc", ""},
      {"echo gone >&2; exit 255", 255, "", "gone\n"},
      {"kill -TERM $$", -SIGTERM, "", ""},
      {"kill -KILL $$", -SIGKILL, "", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = run_shell(c.command);
    EXPECT_EQ(result.outcome, Outcome::Exited);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(ProcessRun, ArgumentsReachTheProgramUntouchedByAShell) {
  // With `sh -c`, the word after the script becomes `$0`, so the extra "sh" keeps "a b" inside
  // `"$@"`. `printf` repeats its format for each argument, so every `|` in the output marks where
  // one argument ended; a split or expanded argument would change the pieces.
  const auto result = run({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", "'\";"});
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.out, "a b|$HOME|*|'\";|");
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotBlock) {
  constexpr std::size_t kSize = 50u * 1024 * 1024;
  Options keep_all;
  // A limit of 0 keeps everything, so the sizes below can be compared exactly.
  keep_all.output_limit = 0;
  // The first `head` runs in the background, so both streams fill at the same time. A pipe holds
  // far less than 50 MiB: reading one stream to its end before the other would leave a writer
  // stuck. `wait` keeps the shell alive until the background `head` is done.
  const auto result = run_shell("head -c 52428800 /dev/zero & head -c 52428800 /dev/zero >&2; wait", keep_all);
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.out.size(), kSize);
  EXPECT_EQ(result.err.size(), kSize);
}

// 64 MiB of lines of three-byte characters, "日本語\n" (10 bytes) each.
constexpr std::size_t kHugeLines = 6710886;
// The line count repeats `kHugeLines` and must change with it. 6710886 lines of 10 bytes are
// 67108860 bytes, 4 short of 64 MiB.
constexpr const char* kHugeCommand = "yes 日本語 | head -n 6710886";

std::string lines_of_japanese(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "日本語\n";
  return text;
}

TEST(ProcessRun, HugeOutputKeepsHeadAndTailWithWholeCharacters) {
  constexpr std::uint64_t kTotal = kHugeLines * 10;
  {
    SCOPED_TRACE("a small bound whose halves end inside characters");
    Options options;
    options.output_limit = 1004;  // head: 50 lines and 2 bytes of 日; tail: 語's last byte, \n, 50 lines
    const auto result = run_shell(kHugeCommand, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, lines_of_japanese(50) + "\n" + lines_of_japanese(50));
    EXPECT_EQ(result.out_left_out.at, 500u);
    // Each half of the limit is 502 bytes. The head drops the 2 bytes of a begun character and
    // keeps 500; the tail drops 1 stray byte and keeps 501. So 1001 bytes stay, 3 under the limit,
    // and 67108860 - 1001 = 67107859 are reported as left out.
    EXPECT_EQ(result.out_left_out.bytes, kTotal - 1001);
    EXPECT_EQ(result.err_left_out.bytes, 0u);
  }
  {
    SCOPED_TRACE("the default bound");
    const auto result = run_shell(kHugeCommand);
    EXPECT_LE(result.out.size(), Options{}.output_limit);
    // Kept and left-out bytes must add up to what the command wrote, so nothing vanishes
    // uncounted, not even bytes trimmed at a seam.
    EXPECT_EQ(result.out.size() + result.out_left_out.bytes, kTotal);
    // `out_left_out.at` is the offset in `out` where the gap lies, so it splits the text into head
    // and tail. Both views point into `result.out`, which must outlive them.
    const std::string_view head = std::string_view(result.out).substr(0, result.out_left_out.at);
    const std::string_view tail = std::string_view(result.out).substr(result.out_left_out.at);
    // Both seams fall between characters.
    EXPECT_TRUE(quindle::text::is_valid_utf8(head));
    EXPECT_TRUE(quindle::text::is_valid_utf8(tail));
    EXPECT_EQ(head.substr(0, 20), "日本語\n日本語\n");
    EXPECT_EQ(tail.substr(tail.size() - 20), "日本語\n日本語\n");
  }
}

TEST(ProcessRun, InputIsWrittenWhileOutputIsRead) {
  // cat echoes as it reads: writing all input before reading would deadlock.
  std::string input(20u * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  Options options;
  options.input = input;
  options.output_limit = 0;
  const auto result = run({"cat"}, options);
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.exit_code, 0);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 20 MiB.
  EXPECT_TRUE(result.out == input);
}

TEST(ProcessRun, ChildClosingItsInputEarlyIsNotFatal) {
  Options options;
  // Far more than a pipe holds, so input is still unwritten when the shell closes its end, and a
  // later write fails with EPIPE.
  options.input = std::string(8u * 1024 * 1024, 'y');
  const auto result = run_shell("exec 0<&-; echo done", options);
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.out, "done\n");
  // No SIGPIPE is left pending for the caller either.
  sigset_t pending;
  // `sigpending` shows signals that were raised while blocked. A SIGPIPE held back during the
  // write and not consumed would show here, and would strike the caller once unblocked.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProcessRun, EmptyInputGivesEndOfInput) {
  Options options;
  options.input = "";
  const auto result = run_shell("cat; echo end", options);
  EXPECT_EQ(result.out, "end\n");
}

TEST(ProcessRun, WithoutInputTheChildGetsEndOfInputNotOurs) {
  // Our standard input holds a line meant for us; the pipe stays open, so a child
  // reading it would wait for more.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard input so it can be put back before the expectations run; later tests
  // share this process.
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  ASSERT_EQ(::write(fds[1], "next prompt\n", 12), 12);
  Options options;
  // If the child did inherit our pipe, `cat` would take the line and wait for more. The limit
  // turns that hang into a `TimedOut` outcome.
  options.time_limit = 10s;
  const auto result = run_shell("cat; echo end", options);
  char left[32] = {};
  const ssize_t n = ::read(STDIN_FILENO, left, sizeof left);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(fds[1]);
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.out, "end\n");
  EXPECT_EQ(std::string(left, n > 0 ? static_cast<std::size_t>(n) : 0), "next prompt\n");
}

TEST(ProcessRun, ADescendantHoldingTheOutputDoesNotHoldTheResult) {
  Options options;
  options.time_limit = 20s;
  // Time that `run` goes on reading after the shell has exited while another process still holds
  // the pipe. "late" comes after 0.2 s, inside the 0.5 s, so it is collected; the 30 s sleep is
  // not waited for.
  options.orphan_grace = 500ms;
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once; its background child writes once more, then holds
  // the pipe open as `sleep 60 &` or a server started from a command would.
  const auto result = run_shell("echo before; (sleep 0.2; echo late; exec sleep 30) & echo $!", options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_LT(took, 5s);
  // The output is "before", the pid and "late", one per line, so the pid lies between the first
  // two line breaks. `exec` lets `sleep` take over the subshell's pid, so `$!` still names the
  // process that holds the pipe.
  const auto first = result.out.find('\n');
  const auto second = result.out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(0, first), "before");
  EXPECT_EQ(result.out.substr(second + 1), "late\n");
  // Left running: it was started to outlive the command.
  const pid_t descendant = std::stoi(result.out.substr(first + 1));
  EXPECT_TRUE(process_alive(descendant));
  ::kill(descendant, SIGKILL);
}

TEST(ProcessRun, CancelEndsTheChildAsItsTimeLimitWould) {
  quindle::StopSignal cancel;
  Options options;
  // The options hold only a pointer, so the signal must outlive the call. It is also captured by
  // the thread, which is joined before the test ends.
  options.stop = &cancel;
  options.kill_grace = 200ms;
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.set();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = run_shell("echo started; sleep 30", options);
  canceller.join();
  // A cancelled run has no outcome of its own; it reports `TimedOut`, and output from before the
  // cancel is kept.
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  EXPECT_EQ(result.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessRun, TimeLimitKillsChildAndGrandchildren) {
  Options options;
  options.time_limit = 300ms;
  options.kill_grace = 200ms;
  const auto start = std::chrono::steady_clock::now();
  // The background `sleep` is a grandchild of the test. Ending the shell alone would leave it
  // running for 30 s, so its death shows that the whole group was ended.
  const auto result = run_shell("sleep 30 & echo $!; sleep 30", options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  EXPECT_LT(took, 10s);
  const pid_t grandchild = std::stoi(result.out);
  EXPECT_TRUE(died_within(grandchild, 5s));
}

TEST(ProcessRun, ChildIgnoringTerminateIsKilled) {
  Options options;
  options.time_limit = 200ms;
  options.kill_grace = 200ms;
  // An ignored signal stays ignored across `exec`, so neither the shell nor its `sleep` reacts to
  // SIGTERM. Only the SIGKILL that follows `kill_grace` can end them.
  const auto result = run_shell("trap '' TERM; echo started; sleep 30", options);
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  EXPECT_EQ(result.out, "started\n");  // what came before the limit is kept
}

TEST(ProcessRun, ChildExitingBeforeTheLimitIsNotTimedOut) {
  Options options;
  options.time_limit = 20s;
  const auto result = run_shell("exit 4", options);
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.exit_code, 4);
}

TEST(ProcessRun, WorkingDirectoryAndEnvironment) {
  ScratchDir dir;
  Options options;
  options.working_directory = dir.path();
  // Entries are added to the inherited environment and win over it: HOME exists already and is
  // replaced.
  options.extra_environment = {{"QUINDLE_PROBE", "p 1"}, {"HOME", "/nowhere"}};
  const auto result = run_shell("pwd; echo \"$QUINDLE_PROBE\"; echo \"$HOME\"", options);
  EXPECT_EQ(result.out, std::filesystem::canonical(dir.path()).string() + "\np 1\n/nowhere\n");

  Options only;
  // `environment` replaces the inherited one entirely, so `env` prints these two entries and
  // nothing else, in this order.
  only.environment = std::vector<std::string>{"A=1", "B=two"};
  EXPECT_EQ(run({"/usr/bin/env"}, only).out, "A=1\nB=two\n");
}

TEST(ProcessRun, InheritedDescriptorsAreClosed) {
  ScratchDir dir;
  const int fd = ::open(dir.write("f", "x").c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  // `$$` is the shell's pid, and `/proc/<pid>/fd` has an entry for each descriptor it holds. An
  // inherited one would keep our number there.
  const auto result = run_shell("test -e /proc/$$/fd/" + std::to_string(fd) + " && echo leaked || echo clean");
  ::close(fd);
  EXPECT_EQ(result.out, "clean\n");
}

TEST(ProcessRun, FailuresToStartAreReportedAsSuch) {
  ScratchDir dir;
  // The "Permission denied" case relies on this file being written without an execute bit.
  const auto not_executable = dir.write("script.sh", "#!/bin/sh\necho hi\n");
  Options bad_dir;
  bad_dir.working_directory = dir / "missing";
  struct Case {
    std::vector<std::string> argv;
    Options options;
    const char* error_part;
  } cases[] = {
      {{"quindle-no-such-program"}, {}, "program not found"},
      {{"/nonexistent/program"}, {}, "No such file or directory"},
      {{not_executable.string()}, {}, "Permission denied"},
      {{"/bin/true"}, bad_dir, "cannot change to folder"},
      {{}, {}, "no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    const auto result = run(c.argv, c.options);
    EXPECT_EQ(result.outcome, Outcome::NotStarted);
    // Looks for a part only, as the message may carry more, such as the program or folder
    // concerned.
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
  }
}

TEST(ProcessFindProgram, FindsProgramsOnPath) {
  const auto sh = quindle::process::find_program("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_FALSE(quindle::process::find_program("quindle-no-such-program").has_value());
  // An empty name joined to a folder of PATH would give the folder itself, so it needs its own
  // refusal.
  EXPECT_FALSE(quindle::process::find_program("").has_value());
}

}  // namespace
