// The console program end to end: a copy of the real binary in a temporary base
// folder, signed in against the local stand-in platform, driven through a pipe
// (whole screens compared byte for byte) or a pseudo-terminal.
#include "core/engine/modelman.h"
#include "core/platform/secrets.h"
#include "support/cli_driver.h"
#include "support/devplatform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace quindle;
using namespace quindle::testing;
using Env = std::vector<std::pair<std::string, std::string>>;

// Both rules are 60 characters wide. Screens are compared byte for byte, so the width must match
// what the program prints. kRuleEq also marks where the header starts in tests that cut or search
// the output there.
const std::string kRuleEq(60, '=');
const std::string kRuleDash(60, '-');
// Both language headers share this one string, so a command added, dropped or moved in the program
// changes every exact screen comparison through this single place.
const std::string kCommandNames =
    "/help /exit /model /agent /clear /whoami /topic /topics /recall /retry /edit /fork /search /attach /attachments /detach /export /cloud /mcp /docs /lang /reset-account-data";

// Builds the expected English header. With email_bound false, one extra line naming the platform
// address goes between the model line and the dashed rule.
std::string header_en(const std::string& user, const std::string& model, bool email_bound, const std::string& auth) {
  std::string h = kRuleEq + "\nQuindle  |  Signed in: " + user + "\nCurrent model: " + model + "\n";
  if (!email_bound) h += "[!] Account has no email bound. Bind at " + auth + "\n";
  return h + kRuleDash + "\nCommands (/help explains each, Tab completes): " + kCommandNames + "\n"
         "[Safety] In Agent mode, file changes ask consent; type /agent to toggle, program won't auto-exit.\n" +
         kRuleEq + "\n";
}

// Takes no email flag, so it fits only accounts that have an email bound, such as demo.
std::string header_zh(const std::string& user, const std::string& model) {
  return kRuleEq + "\nQuindle  |  已登录: " + user + "\n当前模型: " + model + "\n" + kRuleDash +
         "\n命令（/help 逐条说明，Tab 可补全）: " + kCommandNames + "\n"
         "[安全] Agent 模式下删/改文件会先征求同意；输入 /agent 手动开关，程序不自动退出。\n" +
         kRuleEq + "\n";
}

// Gives an empty string when the file cannot be opened. Tests that check for absent text therefore
// pass on a missing file too, and children_of relies on this for processes that vanish while it
// scans.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One platform process serves the whole suite, while googletest builds a new fixture for each
// test, so every test starts with its own base folder. Runs within one test share that folder and
// see the config, session and history left by earlier runs.
class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = new DevPlatform(); }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  // A fatal failure in SetUp keeps googletest from running the test body, so no test drives the
  // program without a platform behind it.
  void SetUp() override { ASSERT_FALSE(platform_->url().empty()) << "quindle-devplatform did not start"; }

  Env env() const { return {{"QUINDLE_AUTH_BASE", platform_->url()}}; }
  // The terminal tests send xterm key sequences such as ESC [ D for Left, so TERM names the
  // matching terminal type.
  Env terminal_env() const {
    Env terminal = env();
    terminal.emplace_back("TERM", "xterm");
    return terminal;
  }
  // On a terminal, signed in with a fresh token, the built-in model chosen, at the
  // prompt, with no recall context from an earlier run.
  std::unique_ptr<PtySession> terminal_chat() {
    // Fixing the language here keeps the first-run question from appearing before the chat prompt.
    write_config(R"({"language": "en"})");
    // A transcript left by an earlier session in the same folder would be loaded at start and
    // change the screen. Removing a folder that does not exist is not an error.
    std::filesystem::remove_all(base_.dir() / "history");
    auto pty = std::make_unique<PtySession>(
        base_.program(), std::vector<std::string>{"--token=" + platform_->token_for("demo"), "--model=builtin"},
        terminal_env());
    // EXPECT rather than ASSERT, because googletest's fatal assertions return void and cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(pty->wait_for("you> ")) << pty->screen();
    return pty;
  }
  // Replaces the whole file, so a session saved by an earlier run is dropped along with the old
  // settings. Tests use this to force a new sign-in.
  void write_config(const std::string& json) { base_.dir().write("config.json", json); }
  // Each call is a separate process in the same folder. The input is the complete standard input,
  // and its end acts as end of file at whatever prompt is then open.
  CliRun run(std::vector<std::string> args, const std::string& input) { return base_.run(args, input, env()); }
  // Signed in with a fresh token of the demo user, built-in model chosen.
  CliRun chat(const std::string& input, const std::string& user = "demo") {
    return run({"--token=" + platform_->token_for(user), "--model=builtin"}, input);
  }

  static inline DevPlatform* platform_ = nullptr;
  CliBase base_;
};

TEST_F(ConsoleTest, ChatScreensMatchExactly) {
  const std::string builtin = modelman::BUILTIN_NAME;
  const std::string fallback =
      "💬 I did not catch that. I can chat, tell time, or in agent mode run commands / write files. Try 'run dir' or "
      "'!calc 1+2'.\n";
  // Each case checks the complete output. The bytes in the last case end before the h, since h is
  // no hex digit, and the line is still answered as a greeting.
  struct Case {
    const char* name;
    const char* lang;
    std::string input;
    // Piped input is not echoed, so a reply follows its prompt directly. /exit gives "you>
    // Goodbye", while end of input first closes the prompt line and gives "you> \nGoodbye".
    std::string after_header;
  } cases[] = {
      {"greeting in Chinese", "zh", "hi\n",
       "你> \n💬 你好，我是 Quindle 内置助手。可以和我对话，或在 Agent 模式下让我运行命令、写文件。\n你> \n再见\n"},
      {"directive in agent mode", "en", "/agent\n!calc 1+2\n/exit\n",
       "you> [*] Agent mode: ON\nyou> \n🔧 Tool call: calc  {\"expression\": \"1+2\"}\n↳ [calc]: 3\n"
       "💬 Done with the tool calls above.\n"
       "you> Goodbye\n"},
      {"blank lines, padded exit", "en", "\n   \n /exit \n", "you> you> you> Goodbye\n"},
      {"agent twice", "en", "/agent\n/agent\n", "you> [*] Agent mode: ON\nyou> [*] Agent mode: OFF\nyou> \nGoodbye\n"},
      {"unknown commands are answered here; a path goes to the model", "en", "/EXIT\n/usr/bin\n",
       "you> [!] unknown command /EXIT, /help lists them\nyou> \n" + fallback + "you> \nGoodbye\n"},
      {"a directive without agent mode gets a hint", "en", "!calc 1+2\n",
       "you> [*] agent mode is off: /agent turns it on\nyou> \nGoodbye\n"},
      {"invalid UTF-8 on input", "en", "\xff\xfehi\n",
       "you> \n💬 Hi, I am the Quindle built-in assistant. Chat with me, or in Agent mode let me run commands and "
       "write files.\nyou> \nGoodbye\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, because a transcript from the case before would be loaded at start
    // and add lines after the header.
    CliBase fresh;
    fresh.dir().write("config.json", std::string(R"({"language": ")") + c.lang + "\"}");
    const CliRun result = fresh.run({"--token=" + platform_->token_for("demo"), "--model=builtin"}, c.input, env());
    // The comparison goes through std::string because == on two char pointers would compare
    // addresses, not text.
    const std::string header = std::string(c.lang) == "zh" ? header_zh("demo", builtin)
                                                           : header_en("demo", builtin, true, platform_->url());
    EXPECT_EQ(result.out, header + c.after_header);
    EXPECT_EQ(result.exit_code, 0);
  }
}

TEST_F(ConsoleTest, FirstRunAsksLanguageOnceAndSavesIt) {
  // The folder has no config yet, so the question is asked. The answer 3 is refused and asked
  // again, then 2 selects English.
  const CliRun first = run({"--token=" + platform_->token_for("demo"), "--model=builtin"}, "3\n2\n/exit\n");
  // Everything before the first rule is the language dialogue, so this compares it whole without
  // depending on the header.
  EXPECT_EQ(first.out.substr(0, first.out.find(kRuleEq)),
            "=== 首次运行 / First run ===\n请选择界面语言 / Choose interface language:\n  1) 中文\n  2) English\n"
            "输入 1 或 2 / Enter 1 or 2: [!] 无效，请输入 1 或 2\n输入 1 或 2 / Enter 1 or 2: "
            "[*] Interface language set to: English\n");
  const CliRun second = run({"--token=" + platform_->token_for("demo"), "--model=builtin"}, "/exit\n");
  // Output that begins with the header's rule shows that the choice was saved and the question was
  // not asked again.
  EXPECT_TRUE(second.out.starts_with(kRuleEq)) << second.out;

  // End of input at the language prompt goes on in Chinese and saves nothing.
  CliBase other;
  const CliRun ended = other.run({"--token=" + platform_->token_for("demo"), "--model=builtin"}, "", env());
  EXPECT_NE(ended.out.find("已登录: demo"), std::string::npos) << ended.out;
  EXPECT_EQ(read_file(other.dir() / "config.json").find("language"), std::string::npos);
}

TEST_F(ConsoleTest, SignInPaths) {
  write_config(R"({"language": "en"})");
  // Wrong password: one line, no second attempt, non-zero exit.
  CliRun wrong = run({"--model=builtin"}, "demo\nnope\nhi\n");
  // The extra input line "hi" is there to be left unread: a second attempt or a chat prompt would
  // consume it and print more than this exact text.
  EXPECT_EQ(wrong.out,
            "=== Quindle sign in (harnel account) ===\nUsername: Password: [!] Incorrect username or password\n");
  EXPECT_NE(wrong.exit_code, 0);

  // The platform treats icy as a frozen account, so a correct password still ends in the message
  // with the platform's address.
  CliRun frozen = run({}, "icy\ndemo\n");
  EXPECT_NE(frozen.out.find("[!] Account frozen. Go to harnel Security Center: " + platform_->url() + "\n"),
            std::string::npos)
      << frozen.out;

  // A token that is present but refused ends the program at once. It does not fall back to the
  // password prompts, unlike the link with an empty token in DeepLinkTokenAndModelMenu.
  CliRun bad_token = run({"--token=nonsense"}, "");
  EXPECT_EQ(bad_token.out, "[!] token sign-in failed: bad\n");
  EXPECT_NE(bad_token.exit_code, 0);

  // Password sign-in saves the session; the next start resumes it.
  CliRun ok = run({"--model=builtin"}, "nomail\ndemo\n/exit\n");
  // nomail has no email bound, so this also covers the header's extra line.
  EXPECT_NE(ok.out.find(header_en("nomail", modelman::BUILTIN_NAME, false, platform_->url())), std::string::npos)
      << ok.out;
  const std::string saved = read_file(base_.dir() / "config.json");
  EXPECT_NE(saved.find("\"user\": \"nomail\""), std::string::npos) << saved;
  // No token is passed and the input starts with a command. Without a resumed session, "/whoami"
  // would be read as the user name.
  CliRun resumed = run({"--model=builtin"}, "/whoami\n/exit\n");
  EXPECT_TRUE(resumed.out.starts_with("[*] Resumed saved session: nomail\n")) << resumed.out;
  EXPECT_NE(resumed.out.find("you> Account: nomail | Email: 未绑定\n"), std::string::npos);

  // End of input at the user-name prompt ends in order.
  write_config(R"({"language": "en"})");
  // The config was just rewritten without a session, so nothing can be resumed and the program has
  // to ask for a name.
  CliRun ended = run({}, "");
  EXPECT_EQ(ended.out, "=== Quindle sign in (harnel account) ===\nUsername: \nGoodbye\n");
}

TEST_F(ConsoleTest, DeepLinkTokenAndModelMenu) {
  // Kept in a variable because the runs may change the file, and the test later restores exactly
  // this text. The model's address is never contacted, as no chat message is sent here.
  const std::string config =
      R"({"language": "en", "cloud_models": [{"id": "cloud:x", "name": "Xmodel", "base_url": "http://127.0.0.1:1/v1", "model": "m"}]})";
  write_config(config);
  const std::string token = platform_->token_for("demo");
  // Menu: letters, negatives, the count and huge numbers are refused; full-width digits count.
  CliRun menu = run({"--token=harnelworkbench://signin?x=1&token=" + token + "#frag", "--model=nope"},
                    "abc\n-1\n2\n99999999999999999999999\n\xef\xbc\x91\n/exit\n");
  const std::string builtin = modelman::BUILTIN_NAME;
  // The menu offers 0 and 1, so "abc", "-1", "2" and the number too large for 64 bits give four
  // refusals. The fifth line is U+FF11, a full-width 1, and selects Xmodel, so the header's rule
  // follows that prompt directly.
  const std::string invalid = "Select model number [0]: [!] Invalid input, enter a number\n";
  EXPECT_NE(menu.out.find("\nAvailable models:\n  [0] " + builtin + "  (builtin)\n  [1] Xmodel  (cloud:x)\n" +
                          invalid + invalid + invalid + invalid + "Select model number [0]: " + kRuleEq),
            std::string::npos)
      << menu.out;
  EXPECT_NE(menu.out.find("Current model: Xmodel\n"), std::string::npos);

  // A link without a token falls back to the password prompts (no saved sign-in here).
  write_config(config);
  CliRun no_token = run({"--token=harnelworkbench://signin?token=", "--model=Xmodel"}, "");
  // The empty token is not sent for sign-in. The password prompts appear instead, and the empty
  // input then ends the run.
  EXPECT_TRUE(no_token.out.starts_with("=== Quindle sign in (harnel account) ===\nUsername: ")) << no_token.out;

  // --model= by display name; end of input at the menu ends in order.
  CliRun by_name = run({"--token=" + token, "--model=Xmodel"}, "/exit\n");
  EXPECT_NE(by_name.out.find("Current model: Xmodel\n"), std::string::npos);
  // Without --model= and with more than one model on offer the menu is shown, and the input ends
  // there.
  CliRun ended = run({"--token=" + token}, "");
  EXPECT_NE(ended.out.find("Select model number [0]: \nGoodbye\n"), std::string::npos) << ended.out;
}

TEST_F(ConsoleTest, TopicsTranscriptsAndRecall) {
  write_config(R"({"language": "en"})");
  const std::string builtin = modelman::BUILTIN_NAME;
  // "hello" is stored under a topic named after the model. The name "default" is refused, and
  // "a/b" becomes "a_b", since a topic is a folder under history and a slash would nest it.
  CliRun first = chat("hello\n/topics\n/topic default\n/topic a/b\n/topics\n/exit\n");
  // The first start finds no transcript, so it must not report a switch with loaded history.
  EXPECT_EQ(first.out.find("[*] Switched to topic: " + builtin), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("you> [!] Invalid topic name\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("you> [*] Topic a_b has no history yet\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("you> Topics: a_b, " + builtin + "\n"), std::string::npos) << first.out;

  // The second start loads the first start's transcript of the model's topic.
  CliRun second = chat("/recall\n/exit\n");
  EXPECT_NE(second.out.find("[*] Switched to topic: " + builtin + " (loaded "), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("you> [*] Recalled topic " + builtin + " history ("), std::string::npos);
  std::string transcripts;
  // Transcripts lie in history/<user>/<topic>. Their file names are not fixed here, so the
  // contents of all of them are joined and searched together.
  for (const auto& entry : std::filesystem::directory_iterator(base_.dir() / "history" / "demo" / builtin)) {
    transcripts += read_file(entry.path());
  }
  EXPECT_NE(transcripts.find("hello"), std::string::npos);
  // The transcript labels the model in Chinese even though the interface language is English.
  EXPECT_NE(transcripts.find("模型: " + builtin), std::string::npos);
}

TEST_F(ConsoleTest, LumbraQuotaGatesAndCounts) {
  // The stand-in's address plays the Lumbra host here.
  write_config(R"({"language": "en", "cloud_models": [{"id": "cloud:lumbra-sn", "name": "Sn", "base_url": ")" +
               platform_->url() + R"(/v1", "model": "quindle-dev"}]})");
  Env lumbra = env();
  lumbra.emplace_back("QUINDLE_LUMBRA_HOST", "127.0.0.1");
  const std::string token = platform_->token_for("demo");
  // The menu answer 1 selects the cloud model, and the single message makes the day's count 1 of
  // 50.
  CliRun menu = base_.run({"--token=" + token}, "1\nhello\n/exit\n", lumbra);
  EXPECT_NE(menu.out.find("  [1] Sn  (cloud:lumbra-sn)  [免费50次/天]\n"), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("[*] Lumbra used today 1/50\n"), std::string::npos) << menu.out;

  // A full day refuses the prompt and records nothing.
  const std::string quota = read_file(base_.dir() / ".quota.json");
  // The first ": 1" in the file is taken as today's count. The assertion stops the test if it is
  // missing, because the substr calls below need a valid position.
  const auto one = quota.find(": 1");
  ASSERT_NE(one, std::string::npos) << quota;
  // Swaps the three characters ": 1" for ": 50" and keeps the rest, so the date and layout stay as
  // the program wrote them. This reaches the limit without sending 50 messages.
  base_.dir().write(".quota.json", quota.substr(0, one) + ": 50" + quota.substr(one + 3));
  CliRun full = base_.run({"--token=" + token, "--model=cloud:lumbra-sn"}, "hello\n/exit\n", lumbra);
  // The text ends with the next prompt, so no answer comes between the refusal and the prompt.
  EXPECT_NE(full.out.find("you> [!] Today's Lumbra free quota used up (50/50). Resets at 0:00 tomorrow.\nyou> "),
            std::string::npos)
      << full.out;
  // Still 50 and not 51: a refused message is not counted.
  EXPECT_NE(read_file(base_.dir() / ".quota.json").find(": 50"), std::string::npos);
}

TEST_F(ConsoleTest, AccountResetNeedsBothConfirmations) {
  write_config(R"({"language": "en"})");
  // Signs in by password because that saves a session, which the following runs resume without a
  // token and the reset must erase.
  CliRun signed_in = run({"--model=builtin"}, "demo\ndemo\n/exit\n");
  ASSERT_NE(read_file(base_.dir() / "config.json").find("\"session\""), std::string::npos);

  // The first answer is accepted despite its capitals and spaces, but the account name must match
  // exactly, so "DEMO" is refused for demo.
  CliRun mismatch = run({"--model=builtin"}, "/reset-account-data\n YES \nDEMO\n");
  EXPECT_NE(mismatch.out.find("you> ⚠️ This will erase ALL LOCAL data for account [demo] (session, quota, topics, etc.). "
                              "Irreversible.\nConfirm reset? Type yes to continue (anything else cancels): Type the "
                              "account name [demo] to finalize reset: [!] Account name mismatch, reset cancelled\n"),
            std::string::npos)
      << mismatch.out;
  EXPECT_EQ(mismatch.out.find("Goodbye"), std::string::npos);

  // This run again starts without signing in, so it depends on the cancelled reset having left the
  // session in place. A plain "y" is accepted for the first question.
  CliRun done = run({"--model=builtin"}, "/reset-account-data\ny\ndemo\n");
  EXPECT_NE(done.out.find("✅ All local data for account [demo] erased. The program will exit. Please restart and "
                          "sign in.\nGoodbye\n"),
            std::string::npos)
      << done.out;
  EXPECT_EQ(read_file(base_.dir() / "config.json").find("session"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(base_.dir() / "history" / "demo"));
  // The sign-in prompt comes first, not the language question, so the reset removed the session
  // but kept the language setting.
  CliRun after = run({}, "");
  EXPECT_TRUE(after.out.starts_with("=== Quindle sign in")) << after.out;
}

TEST_F(ConsoleTest, TerminalHidesPasswordAndHandlesCtrlC) {
  write_config(R"({"language": "en"})");
  PtySession pty(base_.program(), {"--model=builtin"}, terminal_env());
  ASSERT_TRUE(pty.wait_for("Username: "));
  // Enter on a terminal sends a carriage return, not the newline used on a pipe.
  pty.send("demo\r");
  ASSERT_TRUE(pty.wait_for("Password: "));
  pty.send("demo\r");
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  // Typed text is normally echoed on a terminal, so the password would stand right after its
  // prompt if echo were still on.
  EXPECT_EQ(pty.screen().find("Password: demo"), std::string::npos) << pty.screen();

  // Ctrl+C during a long command abandons the turn and keeps the program.
  pty.send("/agent\r");
  // Lines end in \r\n on the terminal. Including the next prompt in the text makes sure the
  // program is ready for the next command.
  ASSERT_TRUE(pty.wait_for("Agent mode: ON\r\nyou> "));
  pty.send("!cmd sleep 30\r");
  // Gives the command time to start. An interrupt that arrived at the prompt instead would end the
  // program, as the last step of this test shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  pty.send("\x03");
  // The limit is well under the 30 seconds of the sleep, so passing means the turn was abandoned
  // and not waited out.
  ASSERT_TRUE(pty.wait_for("[*] Turn interrupted\r\nyou> ", std::chrono::seconds(10))) << pty.screen();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Nothing of the abandoned turn is shown after the interrupt.
  EXPECT_EQ(pty.screen().find("timed out"), std::string::npos) << pty.screen();

  // Ctrl+C at the prompt ends the program with the farewell.
  pty.send("\x03");
  ASSERT_TRUE(pty.wait_for("Goodbye")) << pty.screen();
  EXPECT_EQ(pty.wait_exit(), 0);
}

// The children of a process, by /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only directories with all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // A stat line reads "812 (sh) S 800 ...". The name in parentheses may itself hold spaces or
    // parentheses, so the fields are counted from the last closing one.
    const auto close = stat.rfind(')');
    // The process may have ended since the listing, in which case the read gives nothing to parse.
    if (close == std::string::npos) continue;
    int ppid = 0;
    // Skips ") ", reads the state letter without storing it, then the parent id. Only the stored
    // value counts, so a good parse returns 1; in "812 (sh) S 800" it yields 800.
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

TEST_F(ConsoleTest, TerminalLineEditingAndRecall) {
  auto pty = terminal_chat();
  // Typed with a letter missing, Left twice, the letter inserted: the edited line counts.
  pty->send("/agnt");
  // Two Left keys move the cursor from the end of "/agnt" to between g and n, so the e makes it
  // "/agent".
  pty->send("\x1b[D\x1b[D");
  pty->send("e\r");
  // Keys go only after the next prompt: typed earlier, the terminal is still in its line mode.
  ASSERT_TRUE(pty->wait_for("[*] Agent mode: ON\r\nyou> ")) << pty->screen();
  // Up recalls the last line.
  pty->send("\x1b[A\r");
  // Running the same line again switches agent mode off, which shows that Up brought back the
  // edited text and not the keys as first typed.
  ASSERT_TRUE(pty->wait_for("[*] Agent mode: OFF\r\nyou> ")) << pty->screen();
  // Ctrl+D on an empty line ends the program as before.
  pty->send("\x04");
  ASSERT_TRUE(pty->wait_for("Goodbye")) << pty->screen();
  EXPECT_EQ(pty->wait_exit(), 0);
}

TEST_F(ConsoleTest, TerminalCommandsDoNotReadTheConsole) {
  auto pty = terminal_chat();
  pty->send("/agent\r");
  ASSERT_TRUE(pty->wait_for("[*] Agent mode: ON\r\nyou> "));
  const auto started = std::chrono::steady_clock::now();
  // cat without arguments copies its input until it ends. Finishing at once with no output means
  // its input is not the terminal; otherwise it would wait and swallow what is typed next.
  pty->send("!cmd cat\r");
  ASSERT_TRUE(pty->wait_for("[OK] (command finished with no output)", std::chrono::seconds(5))) << pty->screen();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // A further command has to reach the prompt, which shows that the finished command left the
  // terminal usable.
  pty->send("/agent\r");
  EXPECT_TRUE(pty->wait_for("[*] Agent mode: OFF")) << pty->screen();
}

TEST_F(ConsoleTest, TerminateDuringACommandEndsItsGroupThenTheProgram) {
  // Both signals have to end the program in the same orderly way. Each gets its own session, since
  // the program is gone after the first.
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto pty = terminal_chat();
    pty->send("/agent\r");
    ASSERT_TRUE(pty->wait_for("[*] Agent mode: ON\r\nyou> "));
    // One sleep in the background and one in the foreground, so ending the shell alone would leave
    // a process behind.
    pty->send("!cmd sleep 30 & sleep 30\r");
    std::vector<pid_t> running;
    // Polls for up to 100 times 50 ms, about 5 seconds, because the command starts some time after
    // the keys are sent.
    for (int i = 0; i < 100 && running.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      running = children_of(pty->pid());
    }
    // Exactly one direct child is expected, the command's shell, and its id is used below as the
    // group id.
    ASSERT_EQ(running.size(), 1u);
    const pid_t group = running[0];  // the command leads its own process group
    ::kill(pty->pid(), sig);
    ASSERT_TRUE(pty->wait_for("Goodbye")) << pty->screen();
    EXPECT_EQ(pty->wait_exit(), 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      // Signal 0 delivers nothing and only checks that the group exists. ESRCH means no member is
      // left; another error would not prove that, so errno is checked as well. Members can linger
      // briefly after the program ends, hence the polling.
      gone = ::kill(-group, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the command's process group outlived the program";
    // This message belongs to Ctrl+C, which returns to the prompt; a terminating signal must not
    // take that path.
    EXPECT_EQ(pty->screen().find("Turn interrupted"), std::string::npos) << pty->screen();
  }
}

TEST_F(ConsoleTest, TokenLeavesTheProcessListAndComesFromTheEnvironment) {
  const std::string token = platform_->token_for("demo");
  write_config(R"({"language": "en"})");
  auto pty = std::make_unique<PtySession>(base_.program(),
                                          std::vector<std::string>{"--token=" + token, "--model=builtin"},
                                          terminal_env());
  ASSERT_TRUE(pty->wait_for("you> ")) << pty->screen();
  // The arguments are separated by NUL bytes. They stay in the string, so find searches all the
  // arguments and not just the first.
  const std::string cmdline = read_file("/proc/" + std::to_string(pty->pid()) + "/cmdline");
  // Shows that the command line was really read and still has its other arguments. Without it, the
  // next check would pass on an empty string.
  EXPECT_NE(cmdline.find("--model=builtin"), std::string::npos);
  EXPECT_EQ(cmdline.find(token), std::string::npos);

  // QUINDLE_TOKEN signs in as --token= does, and commands the model runs do not inherit it.
  std::filesystem::remove_all(base_.dir() / "history");
  Env with_token = env();
  // nomail differs from the demo user signed in above, so the header proves that the token came
  // from the environment and not from the earlier run.
  with_token.emplace_back("QUINDLE_TOKEN", platform_->token_for("nomail"));
  const CliRun run = base_.run({"--model=builtin"}, "/agent\n!cmd env | grep QUINDLE_\n/exit\n", with_token);
  EXPECT_NE(run.out.find("Signed in: nomail"), std::string::npos) << run.out;
  // QUINDLE_AUTH_BASE has to show up in the command's output, or the missing token below could
  // just mean that nothing was listed.
  EXPECT_NE(run.out.find("QUINDLE_AUTH_BASE="), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("QUINDLE_TOKEN"), std::string::npos) << run.out;
}

TEST_F(ConsoleTest, HelpAndVersion) {
  const CliRun help = run({"--help"}, "");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quindle-cli ")) << help.out;
  for (const char* part : {"--token=", "QUINDLE_TOKEN", "--plain", "--print", "/reset-account-data", "/export", "/cloud",
                           "/mcp", "/lang", "config.json", "mcp.json"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  // The token is not a valid one, so the exact output and exit code 0 show that --version answers
  // before any sign-in.
  const CliRun version = run({"--version", "--token=x"}, "");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "quindle-cli " QUINDLE_VERSION "\n");
  // Neither wrote a file.
  EXPECT_FALSE(std::filesystem::exists(base_.dir() / "config.json"));
}

TEST_F(ConsoleTest, FirstRunChoiceKeepsTheLanguageMembersPlace) {
  // "fr" is not an offered language, so the question appears although the member exists.
  write_config(R"({"language": "fr", "theme": "dark"})");
  const CliRun first = run({"--token=" + platform_->token_for("demo"), "--model=builtin"}, "2\n/exit\n");
  EXPECT_NE(first.out.find("Interface language set to: English"), std::string::npos) << first.out;
  const std::string saved = read_file(base_.dir() / "config.json");
  // The new value takes the old one's place at the top and theme is kept. The comma after it shows
  // that members the program added come later.
  EXPECT_TRUE(saved.starts_with("{\n  \"language\": \"en\",\n  \"theme\": \"dark\",")) << saved;
}

// /cloud on a pipe: what is wrong is said per field and only those fields are asked
// again; an edit keeps what Enter leaves, "-" clears the key, and removing asks first.
TEST_F(ConsoleTest, CloudCommandChecksAddsEditsAndRemoves) {
  write_config(R"({"language": "en"})");
  const CliRun added = chat(
      "/cloud\n/cloud add\n\nlocalhost:8080/v1\nsk-one\nm1\nMine\nhttp://127.0.0.1:9/v1\n/cloud\n/exit\n");
  EXPECT_NE(added.out.find("you> [*] No cloud models yet; add one with /cloud add\n"), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("Model: [!] Name: enter a name\n[!] Base URL: must be http:// or https:// and a host\n"
                           "Name: Base URL: [*] Cloud model added: Mine (/model switches)\n"),
            std::string::npos)
      << added.out;
  EXPECT_NE(added.out.find("you> Cloud models:\n  [1] Mine  http://127.0.0.1:9/v1  m1\n"), std::string::npos)
      << added.out;
  EXPECT_EQ(read_file(base_.dir() / "config.json").find("sk-one"), std::string::npos);
  // Resolved to the real path so that the slot name built here matches the one the program uses
  // for its folder, even when the temporary folder lies behind a symbolic link.
  const std::string storage = std::filesystem::canonical(base_.dir() / ".").string();
  // A machine may have no credential service. The stored key can be looked up only where one
  // answers.
  const bool reachable = secrets::service_reachable();
  if (reachable) {
    EXPECT_EQ(secrets::lookup(secrets::api_key_slot(storage, "cloud:Mine", "http://127.0.0.1:9/v1", 0)), "sk-one");
  }

  // The first five answers keep the name, give a bad URL, clear the key, keep the model, and
  // supply the URL asked for again. Number 7 does not exist, and "frob" is no subcommand.
  const CliRun edited = chat("/cloud edit 1\n\nftp://x\n-\n\nhttps://host/v2\n/cloud edit 7\n/cloud frob\n/exit\n");
  EXPECT_NE(edited.out.find("Name [Mine]: Base URL [http://127.0.0.1:9/v1]: API key (blank for a local server) [saved; "
                            "Enter keeps it, - clears it]: "),
            std::string::npos)
      << edited.out;
  EXPECT_NE(edited.out.find("[!] Base URL: must be http:// or https:// and a host\nBase URL: [*] Cloud model saved: "
                            "Mine\n"),
            std::string::npos)
      << edited.out;
  EXPECT_NE(edited.out.find("[!] No cloud model numbered 7; /cloud lists them\n"), std::string::npos);
  EXPECT_NE(edited.out.find("Usage: /cloud (list)  /cloud add  /cloud edit N  /cloud remove N\n"), std::string::npos);
  json cfg = *jsonutil::parse(read_file(base_.dir() / "config.json"));
  // The id and model survive the edit, the URL is the new one, and the cleared key is an empty
  // string, not a missing member.
  EXPECT_EQ(cfg["cloud_models"], json::array({{{"id", "cloud:Mine"}, {"name", "Mine"}, {"base_url", "https://host/v2"},
                                               {"api_key", ""}, {"model", "m1"}}}));
  // The URL is part of the slot, so a key could remain under the old address or have moved to the
  // new one. Both must be empty.
  for (const char* url : {"http://127.0.0.1:9/v1", "https://host/v2"}) {
    EXPECT_EQ(secrets::lookup(secrets::api_key_slot(storage, "cloud:Mine", url, 0)), std::nullopt) << url;
  }

  // Removal is first declined, then confirmed. The last add ends after the name "X", so the input
  // runs out at the base URL prompt.
  const CliRun removed = chat("/cloud remove 1\nn\n/cloud remove 1\ny\n/cloud\n/cloud add\nX\n");
  EXPECT_NE(removed.out.find("Remove cloud model Mine and its stored API key? (y/N): [*] Cancelled, nothing changed\n"),
            std::string::npos)
      << removed.out;
  EXPECT_NE(removed.out.find("[*] Cloud model removed: Mine\nyou> [*] No cloud models yet"), std::string::npos)
      << removed.out;
  // Input ending inside the prompts changes nothing.
  EXPECT_NE(removed.out.find("Name: Base URL: \n[*] Cancelled, nothing changed\n"), std::string::npos)
      << removed.out;
  cfg = *jsonutil::parse(read_file(base_.dir() / "config.json"));
  // An empty array shows both that the removal was saved and that the unfinished "X" was not.
  EXPECT_EQ(cfg["cloud_models"], json::array());
}

// Two consoles on one folder adding cloud models at the same time: every add is kept.
TEST_F(ConsoleTest, TwoConsolesAddingCloudModelsAtOnceKeepEveryEntry) {
  write_config(R"({"language": "en"})");
  // Each add answers name, URL, a blank key and model. The prefixes give a0 to a49 and b0 to b49,
  // so no name occurs twice.
  const auto adds = [](const std::string& prefix) {
    std::string input;
    for (int i = 0; i < 50; ++i) input += "/cloud add\n" + prefix + std::to_string(i) + "\nhttp://127.0.0.1:9/v1\n\nm\n";
    return input + "/exit\n";
  };
  const std::string token_a = platform_->token_for("demo"), token_b = platform_->token_for("demo");
  // std::launch::async forces a thread for each console. A deferred task would start only at
  // get(), and the two would run one after the other.
  auto first = std::async(std::launch::async, [&] { return run({"--token=" + token_a, "--model=builtin"}, adds("a")); });
  auto second = std::async(std::launch::async, [&] { return run({"--token=" + token_b, "--model=builtin"}, adds("b")); });
  for (auto* run : {&first, &second}) {
    const CliRun done = run->get();
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
  const json cfg = *jsonutil::parse(read_file(base_.dir() / "config.json"));
  std::set<std::string> names;
  for (const json& entry : cfg["cloud_models"]) names.insert(entry["name"].get<std::string>());
  // 100 distinct names show that no console overwrote the other's entries; the array size below
  // shows that none was stored twice.
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(cfg["cloud_models"].size(), 100u);
}

TEST_F(ConsoleTest, ATypedApiKeyStaysInTheFileWithoutCredentialStorage) {
  write_config(R"({"language": "en", "cloud_models": [{"id": "cloud:x", "name": "X", "base_url": "http://127.0.0.1:1/v1", "api_key": "sk-typed", "model": "m"}]})");
  // The program must find no D-Bus session bus, even when the machine running the test has one.
  // The address variable and the runtime folder, where the default socket lies, are therefore both
  // overridden.
  Env no_store = env();
  no_store.emplace_back("DBUS_SESSION_BUS_ADDRESS", "");
  no_store.emplace_back("XDG_RUNTIME_DIR", "/nonexistent-quindle-runtime");
  const CliRun run = base_.run({"--token=" + platform_->token_for("demo"), "--model=builtin"}, "/exit\n", no_store);
  EXPECT_NE(read_file(base_.dir() / "config.json").find("\"api_key\": \"sk-typed\""), std::string::npos);
  // Compared whole, so the warning may name the model and the file but cannot contain the key
  // itself.
  EXPECT_EQ(run.err,
            "quindle-cli: warning: no credential storage is available, so the API key of cloud:x stays in " +
                std::filesystem::canonical(base_.dir() / ".").string() + "/config.json as typed there\n");
  EXPECT_EQ(run.out.find("sk-typed"), std::string::npos);
}

}  // namespace
