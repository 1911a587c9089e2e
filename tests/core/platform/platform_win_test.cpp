// The Windows process runner and credential store, run on Windows (or under wine).
#include "core/platform/process.h"
#include "core/platform/secrets.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using quindle::process::Options;
using quindle::process::Outcome;
using quindle::process::run;
using quindle::process::run_shell;
using namespace std::chrono_literals;

// A fresh folder under the temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("quindle-win-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                         std::to_string(++counter_));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// How many processes run the program `exe` right now.
int count_processes(const wchar_t* exe) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, exe) == 0) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

TEST(WindowsProcess, CmdCommandsExitCodesAndStreams) {
  const struct {
    const char* command;
    int exit_code;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out", 0, "out\r\n", ""},
      {"echo err 1>&2", 0, "", "err \r\n"},
      {"exit /b 3", 3, "", ""},
      {"echo a& echo b", 0, "a\r\nb\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = run_shell(c.command);
    EXPECT_EQ(result.outcome, Outcome::Exited) << result.error;
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(WindowsProcess, InputEnvironmentAndWorkingFolder) {
  Options with_input;
  with_input.input = "line one\r\nline two\r\n";
  const auto echoed = run_shell("more", with_input);
  EXPECT_EQ(echoed.out, "line one\r\nline two\r\n");

  TempDir dir;
  Options options;
  options.working_directory = dir.path();
  options.extra_environment = {{"QUINDLE_PROBE", "set here"}};
  const auto result = run_shell("echo %QUINDLE_PROBE%& cd", options);
  EXPECT_EQ(result.out, "set here\r\n" + dir.path().string() + "\r\n");

  options.working_directory = dir.path() / "missing";
  const auto failed = run_shell("echo never", options);
  EXPECT_EQ(failed.outcome, Outcome::NotStarted);
  EXPECT_NE(failed.error.find("cannot change to folder"), std::string::npos) << failed.error;
}

TEST(WindowsProcess, TimeLimitEndsTheWholeTree) {
  const int before = count_processes(L"cmd.exe");
  Options options;
  // Long enough for the second cmd to be running when the limit strikes.
  options.time_limit = 3s;
  const auto start = std::chrono::steady_clock::now();
  // The endless loop runs in a second cmd started by the first.
  const auto result = run_shell("cmd /c \"for /l %i in (1,0,2) do @rem\"", options);
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(count_processes(L"cmd.exe"), before) << "a cmd of the tree outlived the time limit";
}

TEST(WindowsProcess, ProgramsFoundThroughPathext) {
  const auto cmd = quindle::process::find_program("cmd");
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->extension().string().size(), 4u);
  EXPECT_FALSE(quindle::process::find_program("no-such-program-here").has_value());

  // Arguments reach a program exactly, quotes and backslashes included.
  const auto result = run({"cmd", "/c", "echo", "a \"quoted\" arg\\"});
  EXPECT_EQ(result.exit_code, 0) << result.error;

  TempDir dir;
  const fs::path batch = dir.path() / "show.bat";
  std::ofstream(batch) << "@echo [%~1]\r\n";
  EXPECT_EQ(run({batch.string(), "two words"}).out, "[two words]\r\n");
  // cmd would expand or split these; they are refused, not passed on.
  for (const char* unsafe : {"50%PATH%", "a\"b", "x\ny"}) {
    const auto refused = run({batch.string(), unsafe});
    EXPECT_EQ(refused.outcome, Outcome::NotStarted) << unsafe;
  }
  EXPECT_EQ(run({"no-such-program-here"}).outcome, Outcome::NotStarted);
}

TEST(WindowsCredentials, StoreLookupClearAndCaseSensitiveNames) {
  namespace secrets = quindle::secrets;
  const std::string base = "C:\\Quindle Test " + std::to_string(::GetCurrentProcessId());
  const auto upper = secrets::api_key_slot(base, "Model", "https://example.test/V1", 0);
  const auto lower = secrets::api_key_slot(base, "model", "https://example.test/v1", 0);
  EXPECT_TRUE(secrets::store(upper, "key-upper"));
  EXPECT_TRUE(secrets::store(lower, "key-lower"));
  EXPECT_EQ(secrets::lookup(upper), "key-upper");
  EXPECT_EQ(secrets::lookup(lower), "key-lower");
  secrets::clear(upper);
  EXPECT_EQ(secrets::lookup(upper), std::nullopt);
  EXPECT_EQ(secrets::lookup(lower), "key-lower");
  secrets::clear(lower);
  EXPECT_EQ(secrets::lookup(lower), std::nullopt);
}

}  // namespace
