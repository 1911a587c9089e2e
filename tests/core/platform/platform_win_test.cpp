// The Windows process runner, long-lived child and credential store, run on Windows
// (or under wine).
#include "core/platform/child.h"
#include "core/platform/process.h"
#include "core/platform/secrets.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using quindle::child::Child;
using quindle::child::ReadStatus;
using ChildOptions = quindle::child::Options;
using quindle::process::Options;
using quindle::process::Outcome;
using quindle::process::run;
using quindle::process::run_shell;
using namespace std::chrono_literals;

// A fresh folder under the temporary folder, removed afterwards.
class TempDir {
 public:
  // The process id keeps test programs that run side by side apart, and the counter does the same
  // for several folders within one program.
  TempDir() {
    path_ = fs::temp_directory_path() / ("quindle-win-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                         std::to_string(++counter_));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // Errors go into a code because a destructor must not throw, and a file may still be held open
    // by a process that is just ending.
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
  // Process32FirstW fails unless the structure's size is filled in first.
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    // Windows file names ignore case, so the comparison does too.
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
    // In the second case the space before "1>&2" belongs to what echo prints, hence "err " with a
    // trailing space. In the last one "a&" has no space before the ampersand, so "a" comes out
    // clean.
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
  // The command below puts "&" straight after the variable, or the printed value would end in a
  // space. cd without an argument then prints the current folder, which shows both settings at
  // once.
  options.extra_environment = {{"QUINDLE_PROBE", "set here"}};
  const auto result = run_shell("echo %QUINDLE_PROBE%& cd", options);
  EXPECT_EQ(result.out, "set here\r\n" + dir.path().string() + "\r\n");

  options.working_directory = dir.path() / "missing";
  const auto failed = run_shell("echo never", options);
  // A missing working folder must stop the start itself and be named in the error, not let the
  // command run somewhere else.
  EXPECT_EQ(failed.outcome, Outcome::NotStarted);
  EXPECT_NE(failed.error.find("cannot change to folder"), std::string::npos) << failed.error;
}

// The loop counts from 1 to 2 in steps of 0 and so never finishes: just the time limit can end it.
// Ending the outer cmd alone would leave the inner one running, which the count of processes at
// the end would show.
TEST(WindowsProcess, TimeLimitEndsTheWholeTree) {
  // Other cmd.exe processes may be running on the machine, so the test compares with this number
  // and not with zero.
  const int before = count_processes(L"cmd.exe");
  Options options;
  // Long enough for the second cmd to be running when the limit strikes.
  options.time_limit = 3s;
  const auto start = std::chrono::steady_clock::now();
  // The endless loop runs in a second cmd started by the first.
  const auto result = run_shell("cmd /c \"for /l %i in (1,0,2) do @rem\"", options);
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  // The limit is 3 seconds; the wide margin is for slow machines, while a loop that was never
  // stopped would not return at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(count_processes(L"cmd.exe"), before) << "a cmd of the tree outlived the time limit";
}

TEST(WindowsProcess, ProgramsFoundThroughPathext) {
  const auto cmd = quindle::process::find_program("cmd");
  ASSERT_TRUE(cmd.has_value());
  // "cmd" was given without an extension, so the result must have gained one: a dot and three
  // letters.
  EXPECT_EQ(cmd->extension().string().size(), 4u);
  EXPECT_FALSE(quindle::process::find_program("no-such-program-here").has_value());

  // Arguments reach a program exactly, quotes and backslashes included.
  const auto result = run({"cmd", "/c", "echo", "a \"quoted\" arg\\"});
  EXPECT_EQ(result.exit_code, 0) << result.error;

  TempDir dir;
  const fs::path batch = dir.path() / "show.bat";
  // "%~1" is the first argument without surrounding quotes. The quotes needed to keep "two words"
  // together therefore do not show between the brackets.
  std::ofstream(batch) << "@echo [%~1]\r\n";
  EXPECT_EQ(run({batch.string(), "two words"}).out, "[two words]\r\n");
  // cmd would expand or split these; they are refused, not passed on.
  for (const char* unsafe : {"50%PATH%", "a\"b", "x\ny"}) {
    // These must be turned down before anything starts: cmd would replace %PATH% by its value, and
    // a quote or a line break would change where the argument or the command ends.
    const auto refused = run({batch.string(), unsafe});
    EXPECT_EQ(refused.outcome, Outcome::NotStarted) << unsafe;
  }
  EXPECT_EQ(run({"no-such-program-here"}).outcome, Outcome::NotStarted);
}

// Each ends a test: the long-lived child's tree is counted.
class WindowsChild : public ::testing::Test {
 protected:
  // Prepares a batch file that forwards to the helper server, puts its folder on PATH and counts
  // the servers already running. The count has to be taken before the test body starts a child,
  // because TearDown compares with it.
  void SetUp() override {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The helper program is expected in the same folder as the test program itself.
    server_ = fs::path(std::wstring(self, n)).parent_path() / "mcp_fake_server.exe";
    ASSERT_TRUE(fs::exists(server_)) << server_.string();
    // A batch file found on PATH without its extension, as `npx` is npx.cmd.
    std::ofstream(dir_.path() / "fake-server.cmd") << "@\"" << server_.string() << "\" %*\n";
    // The value is copied into a string because the pointer from _wgetenv may no longer hold it
    // once the variable is changed. An unset PATH is kept as empty text.
    old_path_ = _wgetenv(L"PATH") ? _wgetenv(L"PATH") : L"";
    // The folder goes in front, so "fake-server" is found there before any program of that name
    // further along.
    _wputenv_s(L"PATH", (dir_.path().wstring() + L";" + old_path_).c_str());
    servers_before_ = count_processes(L"mcp_fake_server.exe");
  }
  // Each test keeps its children in local variables, so they are gone by the time this runs, and a
  // server still counted here was left behind. The wait lasts at most 100 times 20 ms, about 2
  // seconds.
  void TearDown() override {
    _wputenv_s(L"PATH", old_path_.c_str());
    // The system takes a moment to remove a process that was ended.
    for (int i = 0; i < 100 && count_processes(L"mcp_fake_server.exe") != servers_before_; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(count_processes(L"mcp_fake_server.exe"), servers_before_) << "a server outlived its test";
  }
  // A failed start is recorded with its error text and still returns null, so the tests assert the
  // pointer before they use it.
  std::unique_ptr<Child> start(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    std::string error;
    auto child = Child::start(argv, options, error);
    EXPECT_TRUE(child) << error;
    return child;
  }

  TempDir dir_;
  fs::path server_;
  std::wstring old_path_;
  int servers_before_ = 0;
};

TEST_F(WindowsChild, ArgumentsArriveUnchangedThroughABatchFileOrDirectly) {
  // Besides spaces these hold characters that cmd.exe gives a meaning, such as & | < > ^ and
  // parentheses, a backslash that would end up next to a closing quote, a tab, and an empty
  // argument that is easily lost.
  const std::vector<std::string> args = {"two words", "a&b|c<d>e", "(x);y=z,w", "caret^bang!", "C:\\dir with space\\",
                                         "tab\there", "", "plain"};
  // The first name leads through the batch file and cmd.exe, the second starts the server
  // directly. Both must deliver the same list.
  for (const std::string& program : {std::string("fake-server"), server_.string()}) {
    SCOPED_TRACE(program);
    std::vector<std::string> argv = {program, "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = start(argv);
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_EQ(child->read_line(line, 4096), ReadStatus::line);
    // With exceptions switched off, text that is not JSON gives a discarded value. It is no array,
    // so the next check fails and prints the line instead of the test ending in a throw.
    const auto received = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(received.is_array()) << line;
    EXPECT_EQ(received.get<std::vector<std::string>>(), args) << line;
    child->end(2s);
  }
  // cmd.exe would read these as its own syntax: refused for a batch file, while a
  // program started directly takes them as they are.
  for (const char* unsafe : {"50%PATH%", "a\"b", "x\ny"}) {
    std::string error;
    // The start itself must fail with a reason, so that the argument never gets as far as cmd.exe.
    EXPECT_FALSE(Child::start({"fake-server", "args", unsafe}, {}, error)) << unsafe;
    EXPECT_NE(error.find("cannot run fake-server: an argument to a batch file holds"), std::string::npos) << error;
  }
  auto quoted = start({server_.string(), "args", "a \"quoted\" arg\\"});
  ASSERT_TRUE(quoted);
  std::string line;
  ASSERT_EQ(quoted->read_line(line, 4096), ReadStatus::line);
  // The server answers in JSON, so the quotes and the one trailing backslash of the argument
  // appear escaped here.
  EXPECT_EQ(line, R"(["a \"quoted\" arg\\"])");
  quoted->end(2s);

  std::string error;
  EXPECT_FALSE(Child::start({"no-such-program-here"}, {}, error));
  EXPECT_EQ(error, "cannot run no-such-program-here: program not found");
}

TEST_F(WindowsChild, LinesGoBothWaysAndTheErrorStreamLandsInTheLog) {
  ChildOptions options;
  // The logs folder does not exist yet, so opening the log has to create it.
  options.error_log = dir_.path() / "logs" / "server.log";
  auto child = start({"fake-server", "previous"}, options);
  ASSERT_TRUE(child);
  // The line end is a separate literal because a raw string would take \n as two characters. Both
  // requests are written before any answer is read, and the answers are expected in the same
  // order.
  ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", 1s));
  ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})" "\n", 1s));
  std::string line;
  ASSERT_EQ(child->read_line(line, 4096), ReadStatus::line);
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":1,"result":{}})");  // without the CR LF the server wrote
  ASSERT_EQ(child->read_line(line, 4096), ReadStatus::line);
  EXPECT_NE(line.find(R"("nextCursor":"page2")"), std::string::npos) << line;
  EXPECT_TRUE(child->running());
  child->end(5s);  // the end of its input ends the server
  EXPECT_FALSE(child->running());
  // After end a read reports closed, which differs from the end status of a child that finished by
  // itself.
  EXPECT_EQ(child->read_line(line, 4096), ReadStatus::closed);
  std::ifstream log(options.error_log, std::ios::binary);
  const std::string logged(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(logged.find("fake server started in mode previous"), std::string::npos) << logged;
}

TEST_F(WindowsChild, AnOverLongLineIsSkippedAndAnExitedChildIsSeen) {
  auto child = start({"cmd", "/c", "echo 0123456789abcdef& echo short"});
  ASSERT_TRUE(child);
  std::string line;
  // The first line has 16 characters against a bound of 10. It is skipped as a whole, so the next
  // read begins at "short" and not at the rest of the long line.
  EXPECT_EQ(child->read_line(line, 10), ReadStatus::too_long);
  ASSERT_EQ(child->read_line(line, 10), ReadStatus::line);
  EXPECT_EQ(line, "short");
  EXPECT_EQ(child->read_line(line, 10), ReadStatus::end);
  // The output can end slightly before the process counts as exited, so the test polls for up to a
  // second.
  for (int i = 0; i < 100 && child->running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(child->write(std::string(1 << 20, 'x'), 1s));  // nobody reads: refused
}

TEST_F(WindowsChild, EndReachesEverythingTheChildStartedEvenWhenItIgnoresItsInput) {
  // cmd.exe runs the batch file, which starts the server: a tree of two.
  auto child = start({"fake-server", "lingers"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", 1s));
  std::string line;
  // The answer proves that the server behind the batch file is up. Counting without waiting for it
  // could miss a server that is still starting.
  ASSERT_EQ(child->read_line(line, 4096), ReadStatus::line);
  EXPECT_EQ(count_processes(L"mcp_fake_server.exe"), servers_before_ + 1);
  // The reader is meant to be waiting when end is called and must be released with closed. It uses
  // the same string as the test body, which leaves it alone until the join.
  std::thread reader([&] { EXPECT_EQ(child->read_line(line, 4096), ReadStatus::closed); });
  const auto started = std::chrono::steady_clock::now();
  // The server does not stop when its input ends, so it has to be ended by force after the 200 ms.
  // TearDown then checks that it is gone along with cmd.exe.
  child->end(200ms);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(child->running());
}

TEST(WindowsCredentials, StoreLookupClearAndCaseSensitiveNames) {
  namespace secrets = quindle::secrets;
  // The process id in the name keeps runs at the same time from using each other's entries in the
  // user's credential store.
  const std::string base = "C:\\Quindle Test " + std::to_string(::GetCurrentProcessId());
  // The two slots differ just in the case of letters in the model and the address. If case were
  // lost, the second store would overwrite the first and both lookups would give "key-lower".
  const auto upper = secrets::api_key_slot(base, "Model", "https://example.test/V1", 0);
  const auto lower = secrets::api_key_slot(base, "model", "https://example.test/v1", 0);
  EXPECT_TRUE(secrets::store(upper, "key-upper"));
  EXPECT_TRUE(secrets::store(lower, "key-lower"));
  EXPECT_EQ(secrets::lookup(upper), "key-upper");
  EXPECT_EQ(secrets::lookup(lower), "key-lower");
  secrets::clear(upper);
  EXPECT_EQ(secrets::lookup(upper), std::nullopt);
  // Clearing one entry must leave its near twin alone. The twin is cleared afterwards, so the test
  // leaves neither key in the user's store.
  EXPECT_EQ(secrets::lookup(lower), "key-lower");
  secrets::clear(lower);
  EXPECT_EQ(secrets::lookup(lower), std::nullopt);
}

}  // namespace
