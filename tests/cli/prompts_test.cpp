// The console's consent prompt and asker, read from a pipe.
#include "cli/prompts.h"

#include "cli/console.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using quindle::cli::ask_question;

// Feeds standard input from a pipe for the duration of a test.
class StdinFromText {
 public:
  // The write end is closed once the text is written, so the reader meets end of input after it.
  // Nothing reads during the write, so the text has to fit in the pipe's buffer or the constructor
  // blocks.
  explicit StdinFromText(const std::string& input) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      // A non-fatal failure, because gtest's fatal assertions cannot be used in a constructor.
      ADD_FAILURE() << "short write";
    }
    ::close(fds[1]);
  }
  ~StdinFromText() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  // Stays -1 if pipe() failed; the destructor's dup2 and close then just return an error and
  // standard input is left as it was.
  int saved_ = -1;
};

TEST(AskQuestionTest, NumbersPickShownOptionsElseTextAsTyped) {
  // One pipe for all cases: the console reader keeps what it read ahead.
  StdinFromText input("2\n02\n\xef\xbc\x92\n0\n4\n  abc \n");
  // With three options only 1 to 3 pick one, so "0" and "4" come back as typed text.
  const std::vector<std::string> three = {"A", "B", "C"};
  // The typed member only labels the trace; the real input is the pipe's text, so both must keep
  // the same order. Six lines serve seven cases, and the last call meets the end of input and
  // returns an empty string.
  struct Case {
    const char* typed;
    std::string expect;
  } cases[] = {{"2", "B"}, {"02", "B"}, {"full-width 2", "B"}, {"0", "0"}, {"4", "4"}, {"abc", "abc"},
               {"end of input", ""}};
  ::testing::internal::CaptureStdout();
  // Answers are collected first and compared after the capture ends, since a failure message
  // printed in between would land in the captured screen.
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < std::size(cases); ++i) answers.push_back(ask_question("Q?", three, ""));
  const std::string screen = ::testing::internal::GetCapturedStdout();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].typed);
    EXPECT_EQ(answers[i], cases[i].expect);
  }
  EXPECT_TRUE(screen.starts_with("\n[助手提问] Q?\n  1) A\n  2) B\n  3) C\n  (或直接输入你的回答，回车发送)\n你的回答> "))
      << screen;
}

TEST(AskQuestionTest, ShowsNoteAndAtMostFourOptions) {
  StdinFromText input("5\n");
  ::testing::internal::CaptureStdout();
  const std::string answer = ask_question("Pick", {"a", "b", "c", "d", "e"}, "Some note");
  const std::string screen = ::testing::internal::GetCapturedStdout();
  // The fifth option is not shown, so "5" is returned as text and does not pick "e".
  EXPECT_EQ(answer, "5");
  EXPECT_EQ(screen, "\n[助手提问] Pick\nSome note\n  1) a\n  2) b\n  3) c\n  4) d\n  (或直接输入你的回答，回车发送)\n你的回答> ");
}


// Runs the consent prompt in a forked child whose standard input is a pipe fed with `input`.
struct AskOutcome {
  // The defaults mean refused with nothing printed, which is also what a failed pipe() returns.
  bool agreed = false;
  std::string printed;
};

AskOutcome ask_through_pipe(const quindle::ConsentRequest& request, const std::string& input,
                            const char* lang = "zh") {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  // Each question is asked in a new child, so input read ahead for one case cannot reach the next.
  const pid_t pid = ::fork();
  // The child reports agreement as exit status 1 and refusal as 0. It leaves through _exit, which
  // runs none of gtest's exit handlers and flushes no stdio buffers, so ask_consent has to flush
  // its prompt itself.
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    ::_exit(quindle::cli::ask_consent(request, lang) ? 1 : 0);
  }
  ::close(in[0]);
  ::close(out[1]);
  [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  AskOutcome outcome;
  char buffer[4096];
  // The read loop ends when no write end of the pipe is open, that is, when the child has exited.
  // The parent therefore has to close its own copy of out[1] first, or it would wait forever.
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) outcome.printed.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as a refusal, because WIFEXITED is then false.
  outcome.agreed = WIFEXITED(status) && WEXITSTATUS(status) == 1;
  return outcome;
}

// Agreement is y, yes or 是 in any letter case, after trimming spaces, tabs and the full-width
// space U+3000. Anything else refuses, including an empty line and no input at all.
TEST(ConsoleAsk, AnswersFromStandardInput) {
  struct Case {
    const char* input;
    bool agreed;
  } cases[] = {
      {"y\n", true},      {" YES \n", true}, {"Yes\n", true},  {"是\n", true},
      {"\u3000y\t\n", true}, {"yes", true},  // a last line without a line break still counts
      {"n\n", false},     {"\n", false},     {"ok\n", false},  {"", false},
      {"yess\n", false},  {"no\ny\n", false},  // only the first line is the answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto outcome = ask_through_pipe({quindle::ConsentRequest::Kind::command, "rm x"}, c.input);
    EXPECT_EQ(outcome.agreed, c.agreed);
    EXPECT_EQ(outcome.printed, "[安全] 确认执行吗？此操作可能删除数据\n\n命令：\nrm x (y/N): ");
  }
}

// The question is in the interface language and names its subject in full; the
// notice before it says what the model asks for.
TEST(ConsoleAsk, QuestionAndNoticeInTheInterfaceLanguage) {
  using Kind = quindle::ConsentRequest::Kind;
  // 315 characters, far wider than a usual terminal line, so a subject that was shortened or
  // wrapped would not match.
  const std::string long_path = "/tmp/" + std::string(300, 'x') + "/notes.txt";
  struct Case {
    Kind kind;
    // One subject contains "%s", which would come out changed if the text were used as a format
    // string.
    std::string subject;
    const char* lang;
    std::string prompt;
    std::string notice;
  } cases[] = {
      {Kind::command, "rm -rf build", "en", "[Safety] Run it? This may delete data\n\nCommand:\nrm -rf build (y/N): ",
       "[Safety] The model asks to run a deleting or destructive command:\n    rm -rf build\n"},
      {Kind::powershell, "Remove-Item x", "en", "[Safety] Run it? This may delete data\n\nScript:\nRemove-Item x (y/N): ",
       "[Safety] The model asks to run a deleting or destructive PowerShell script:\n    Remove-Item x\n"},
      {Kind::overwrite, long_path, "en",
       "[Safety] Overwrite it? The file's content will be lost\n\nFile:\n" + long_path + " (y/N): ",
       "[Safety] The model asks to overwrite an existing file (its content will be lost):\n    " + long_path + "\n"},
      {Kind::powershell, "Remove-Item x", "zh", "[安全] 确认执行吗？此操作可能删除数据\n\n脚本：\nRemove-Item x (y/N): ",
       "[安全] 模型请求执行删除/破坏性 PowerShell：\n    Remove-Item x\n"},
      {Kind::overwrite, "/a/%s.txt", "zh", "[安全] 确认覆盖吗？原文件内容将丢失\n\n文件：\n/a/%s.txt (y/N): ",
       "[安全] 模型请求覆盖已存在文件（原内容将丢失）：\n    /a/%s.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(ask_through_pipe({c.kind, c.subject}, "n\n", c.lang).printed, c.prompt);
    ::testing::internal::CaptureStdout();
    quindle::cli::show_notice({c.kind, c.subject}, c.lang);
    // Text the console still holds has to be pushed out before the capture is read, or it would be
    // missing from the comparison.
    quindle::console::flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.notice);
  }
}

}  // namespace
