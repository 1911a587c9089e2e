/*
 * Runs real programs, mostly small shell scripts in a scratch folder, and checks both sides of the
 * exchange: the JSON object a model program gets on its input, and how its output becomes a reply
 * or a failure. The fixture writes a script and returns a model configuration pointing at it; its
 * reply helper runs that model and folds text and failure into one string. The interpreter
 * override is an environment variable shared by the whole process, so tests change it through a
 * guard object. The last test drives the sample model through the catalogue and the agent loop.
 */
#include "core/engine/external.h"

#include "core/agent/agent.h"
#include "core/engine/engine.h"
#include "core/engine/modelman.h"
#include "core/platform/process.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quindle::ChatMessage;
using quindle::json;
using quindle::make_message;
using quindle::ModelConfig;
using quindle::engine::external_reply;
using quindle::engine::ExternalOptions;
using quindle::testing::ScratchDir;
using namespace std::chrono_literals;

namespace {

// Reads without any translation of line ends. A file that cannot be opened gives an empty string
// rather than an error.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // An empty optional removes the variable. The old value is copied before the change, because the
  // pointer from getenv may no longer be valid after setenv.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Runs even when a fatal assertion leaves the test early. A variable that was unset is removed
  // again, not set to an empty string.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // The pointer is kept, not the characters, so the name must outlive the object; callers pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ExternalTest : public ::testing::Test {
 protected:
  // A model folder whose program is the shell script `body`.
  ModelConfig sh_model(const std::string& body, const std::string& folder = "m") {
    const fs::path file = scratch_.write(folder + "/model.sh", "#!/bin/sh\n" + body);
    // The script is started directly as a program, so it needs the execute permission.
    fs::permissions(file, fs::perms::owner_all);
    ModelConfig m;
    m.id = "local:" + folder;
    m.name = "Model " + folder;
    m.type = m.backend = "external";
    m.path = (scratch_ / folder).string();
    // Relative to the model folder, which is the program's working folder.
    m.command = {"./model.sh"};
    return m;
  }

  static std::string reply(const ModelConfig& m, const std::vector<ChatMessage>& messages = {make_message("user", "hi")},
                           ExternalOptions options = {}) {
    // A hung script then ends the test after 20 seconds instead of the default limit. A limit
    // chosen by the test, such as 300 ms, is left alone.
    if (options.time_limit == quindle::engine::EXTERNAL_TIME_LIMIT) options.time_limit = 20s;
    // A failure carries no words of its own: its detail stands for it.
    const quindle::EngineReply r = external_reply(m, messages, options);
    return r.failure ? "failure: " + r.failure.detail : r.text;
  }

  ScratchDir scratch_;
};

TEST_F(ExternalTest, ReplyFromOutput) {
  struct Case {
    const char* title;
    const char* body;  // after the script has read its input
    std::string want;
  };
  // A JSON object with a text under "reply" gives that text untouched; other output is itself the
  // reply, trimmed at both ends. Stderr is used when stdout is blank, and the exit status does not
  // turn a reply into a failure. The two-line reply is printed with '%s\n' because echo in some
  // shells would expand the \n inside the JSON string.
  const Case cases[] = {
      {"object with a reply text", R"(echo '{"reply": "hello", "other": [1, 2]}')", "hello"},
      {"reply is taken as is, blanks kept", R"(printf '%s\n' '{"reply": "  two\nlines  "}')", "  two\nlines  "},
      {"object without reply", R"(printf '  {"answer": 1}\n\n')", R"({"answer": 1})"},
      {"reply that is not a text", R"(echo '{"reply": 5}')", R"({"reply": 5})"},
      {"JSON string keeps its quotes", R"(echo '"just a string"')", R"("just a string")"},
      {"JSON list", "echo '[1, 2]'", "[1, 2]"},
      {"plain text trimmed, inner lines kept", R"(printf '\n  line one\n\nline two\n\n\n')", "line one\n\nline two"},
      {"carriage returns read as line feeds", R"(printf 'a\r\nb\rc\r\n')", "a\nb\nc"},
      {"stderr when stdout is blank", R"(printf '  \n'; printf '\n  boom: bad input \n' >&2)", "boom: bad input"},
      {"stdout wins over stderr", "echo out; echo err >&2", "out"},
      {"nothing at all", "true", "[no output]"},
      {"failing program's message, no prefix", "echo 'Traceback: oops' >&2; exit 3", "Traceback: oops"},
      {"failing program without a message", "exit 1", "[no output]"},
      {"Chinese text", R"(echo '{"reply": "你好，世界"}')", "你好，世界"},
      {"invalid bytes on stderr do not matter when stdout speaks",
       R"(echo fine; printf '\377\376' >&2)", "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Reading the input to its end first keeps these cases about output alone. The script is
    // rewritten in the same folder for each case.
    EXPECT_EQ(reply(sh_model(std::string("cat >/dev/null\n") + c.body)), c.want);
  }
}

TEST_F(ExternalTest, InputObjectReachesTheProgramInItsFolder) {
  // The script writes to a relative name, so finding the file in the model folder also proves the
  // working folder.
  const ModelConfig m = sh_model("cat > received.json\necho ok\n");
  std::vector<ChatMessage> messages = {make_message("system", "be brief"), make_message("user", "第一 \"q\"\nline")};
  messages[1]["ts"] = "2025-03-01 10:00:00";
  json with_calls = make_message("assistant", "");
  with_calls["tool_calls"] = json::array({{{"id", "c1"}, {"type", "function"}}});
  messages.push_back(with_calls);
  messages.push_back(make_message("user", "最后"));

  ASSERT_EQ(reply(m, messages), "ok");
  // Compared as bytes, which fixes the key order and the escaping of non-ASCII characters. The
  // last message becomes the prompt and is left out of the history; extra fields such as the time
  // and the tool calls are passed on.
  EXPECT_EQ(read_bytes(fs::path(m.path) / "received.json"),
            R"({"model":"Model m","prompt":"\u6700\u540e","history":[)"
            R"({"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"\u7b2c\u4e00 \"q\"\nline","ts":"2025-03-01 10:00:00"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function"}]}],)"
            R"("agent":true})");

  // An empty conversation still runs the program, with an empty prompt and history.
  ASSERT_EQ(reply(m, {}), "ok");
  EXPECT_EQ(read_bytes(fs::path(m.path) / "received.json"),
            R"({"model":"Model m","prompt":"","history":[],"agent":true})");
}

TEST_F(ExternalTest, AgentIsTrueWithAgentModeOff) {
  // The script echoes its input. That object has no "reply" key, so the whole of it comes back as
  // the text and can be parsed.
  const ModelConfig m = sh_model("cat\n");
  const auto echoed = quindle::jsonutil::parse(
      quindle::engine::chat(m, {make_message("user", "x")}, quindle::engine::ChatContext{}).text);
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["agent"], true);
}

TEST_F(ExternalTest, LargeInputAndFloodedPipes) {
  // Half a megabyte of history echoed back while more is still being written, and a
  // flood on stderr at the same time: no pipe may fill up and block either side.
  std::vector<ChatMessage> messages;
  for (int i = 0; i < 500; ++i) messages.push_back(make_message("user", std::string(1000, 'a' + i % 26)));
  // The flood of 3,000,000 bytes runs in the background while cat echoes the input, and wait holds
  // the script open until the flood is done. The caller therefore has to write the input and drain
  // both outputs at the same time.
  const ModelConfig echo = sh_model("head -c 3000000 /dev/zero | tr '\\0' e >&2 &\ncat\nwait\n");
  const std::string out = reply(echo, messages);
  const auto parsed = quindle::jsonutil::parse(out);
  ASSERT_TRUE(parsed) << out.substr(0, 200);
  // 500 messages went in; the last one is the prompt.
  EXPECT_EQ((*parsed)["history"].size(), 499u);

  // A program that never reads its input must not hang the call either.
  EXPECT_EQ(reply(sh_model("echo early\n", "deaf"), messages), "early");
}

TEST_F(ExternalTest, Failures) {
  struct Case {
    const char* title;
    ModelConfig model;
  };
  // Each model has its own folder because all of them are set up before the first one runs.
  ModelConfig missing = sh_model("echo never\n", "missing");
  missing.command = {"./nope.exe"};
  ModelConfig not_executable = sh_model("echo never\n", "noexec");
  fs::permissions(fs::path(not_executable.path) / "model.sh", fs::perms::owner_read | fs::perms::owner_write);
  ModelConfig no_folder = sh_model("echo never\n", "gone");
  no_folder.path = (scratch_ / "does-not-exist").string();
  // An absolute path to a real program, so the missing folder is what makes the start fail.
  no_folder.command = {"/bin/echo", "never"};
  ModelConfig empty_program = sh_model("echo never\n", "empty");
  empty_program.command = {"", "x"};
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. On stdout it is a failure, unlike the
  // stray bytes on stderr that are ignored when stdout has text.
  ModelConfig invalid_output = sh_model("cat >/dev/null; printf 'ok \\377\\n'\n", "bytes");
  const Case cases[] = {
      {"missing program", missing},
      {"not executable", not_executable},
      {"working folder missing", no_folder},
      {"empty program name", empty_program},
      {"output that is not valid text", invalid_output},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string text = reply(c.model);
    EXPECT_TRUE(text.starts_with("failure: ")) << text;
    // "failure: " is 9 characters long, so this demands a detail after it.
    EXPECT_GT(text.size(), 9u);
  }
}

TEST_F(ExternalTest, AMissingPythonIsNamed) {
  // The override names a path that does not exist. It must not be passed over in favour of a
  // python3 installed on the machine.
  ScopedEnv python("QUINDLE_PYTHON", (scratch_ / "no-such" / "python3").string());
  ModelConfig script = sh_model("echo never\n", "script");
  script.command = {"python3", "model.py"};
  const std::string text = reply(script);
  EXPECT_TRUE(text.starts_with("failure: this model is a Python script and no Python interpreter was found")) << text;
}

TEST_F(ExternalTest, ProgramPastTheTimeLimitIsKilled) {
  // The sleep is a child of the shell and holds the same output pipe. Stopping the shell alone and
  // then waiting for the end of the output would still take 30 seconds.
  const ModelConfig m = sh_model("cat >/dev/null\necho partial\nsleep 30\necho late > late.txt\n");
  ExternalOptions options;
  options.time_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const std::string text = reply(m, {make_message("user", "x")}, options);
  // The text printed before the limit is dropped, and the limit is given in seconds: 300 ms reads
  // as 0.3.
  EXPECT_EQ(text, "failure: the model program did not finish within 0.3 seconds and was stopped");
  // Well below the 30 seconds of the sleep, so a call that waits the program out fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(fs::exists(fs::path(m.path) / "late.txt"));
}

TEST_F(ExternalTest, PythonStandsForTheInterpreter) {
  // The interpreter is a wrapper that reports how it was called.
  const fs::path wrapper = scratch_.write("bin/fake-python", "#!/bin/sh\ncat >/dev/null\necho \"wrapper $*\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  ScopedEnv python("QUINDLE_PYTHON", wrapper.string());

  ModelConfig m = sh_model("echo direct\n");
  // Lies in the model's own folder, to show that a path ending in python3 is run as given and not
  // replaced.
  const fs::path own_python = scratch_.write("m/bin/python3", "#!/bin/sh\necho own python3\n");
  fs::permissions(own_python, fs::perms::owner_all);
  struct Case {
    std::vector<std::string> command;
    std::string want;
  };
  // The bare names "python" and "python3" are replaced when they come first; as a later argument
  // the word stays as it is. An empty command means model.py run by the interpreter.
  const Case cases[] = {
      {{"python3", "bot.py", "--fast"}, "wrapper bot.py --fast"},
      {{"python", "bot.py"}, "wrapper bot.py"},
      {{}, "wrapper model.py"},
      {{"./bin/python3"}, "own python3"},
      {{"./model.sh", "python3"}, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.command));
    m.command = c.command;
    EXPECT_EQ(reply(m), c.want);
  }
}

// The program's input is ASCII, so a program reading it in any code page gets the
// conversation back whole; its output is read in the code page.
TEST_F(ExternalTest, InputSurvivesEveryCodePage) {
  // As UTF-8 these two bytes are invalid, since 0xBA cannot start a character. The same output is
  // therefore a reply in one code page and a failure in another.
  const ModelConfig m = sh_model("cat > received.bin\nprintf '\\272\\303'\n");  // 好 in GBK
  const fs::path received = fs::path(m.path) / "received.bin";
  const std::vector<std::string> code_pages = {"windows-1252", "windows-936", "UTF-8"};
  const std::vector<std::string> texts = {"plain words", "东部", "emoji 😀 and \"quotes\""};
  for (const std::string& code_page : code_pages) {
    for (const std::string& earlier : texts) {
      SCOPED_TRACE(code_page + " / " + earlier);
      const std::vector<ChatMessage> messages = {make_message("assistant", earlier),
                                                 make_message("user", "and " + earlier)};
      // Without this, a run that wrote nothing would be judged by the bytes of the round before.
      fs::remove(received);
      ExternalOptions options;
      options.code_page = code_page;
      const std::string reply_text = reply(m, messages, options);
      const std::string bytes = read_bytes(received);
      ASSERT_FALSE(bytes.empty());
      // The cast matters where char is signed: a byte such as 0xE4 would be negative there and
      // pass as below 0x80.
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
          << bytes;
      // Read back as the program would, in its code page.
      char decoded[4096];
      UErrorCode status = U_ZERO_ERROR;
      // ICU does nothing if the status already holds an error, hence the reset in each round. A
      // result too long for the buffer is reported as an error, not cut short.
      const int32_t n = ucnv_convert("UTF-8", code_page.c_str(), decoded, sizeof decoded, bytes.data(),
                                     static_cast<int32_t>(bytes.size()), &status);
      ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
      const auto parsed = quindle::jsonutil::parse(std::string_view(decoded, static_cast<std::size_t>(n)));
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, quindle::engine::external_input(m, messages));
      // Checked against the original text as well, because the line above compares with an object
      // built by the engine's own code.
      EXPECT_EQ((*parsed)["history"][0]["content"], earlier);
      if (code_page == "windows-936") {
        EXPECT_EQ(reply_text, "好");
      } else if (code_page == "UTF-8") {
        EXPECT_EQ(reply_text, "failure: the model program's output is not valid UTF-8 text");
      }
    }
  }
}

TEST(SystemCodePage, PlainCLocaleReadsAsUtf8) {
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    // LC_ALL overrides the other locale variables, so the machine's own settings do not affect the
    // result.
    ScopedEnv all("LC_ALL", locale);
    EXPECT_EQ(quindle::process::system_code_page(), "UTF-8");
  }
}

// The sample model shipped in examples/, found by the catalogue and run by the real
// interpreter through the agent loop.
TEST(SampleModel, AnswersThroughTheCatalogueAndTheLoop) {
  if (!quindle::process::find_program("python3")) GTEST_SKIP() << "no python3";
  // Removes any override, so that the interpreter is looked up in the normal way.
  ScopedEnv python("QUINDLE_PYTHON", std::nullopt);
  ScratchDir base;
  fs::create_directories(base / "models");
  // Works on a copy, so whatever the run writes stays out of the source tree.
  fs::copy(fs::path(QUINDLE_SOURCE_DIR) / "examples/models", base / "models", fs::copy_options::recursive);

  const auto catalogue = quindle::modelman::scan(base.path(), json::array());
  // Fatal, because the entries are then used by index.
  ASSERT_EQ(catalogue.size(), 3u);
  const ModelConfig& echo = catalogue[1];
  ASSERT_EQ(echo.id, "local:echo-agent");
  EXPECT_EQ(catalogue[2].base_url, "http://127.0.0.1:8080/v1");

  EXPECT_EQ(external_reply(echo, {make_message("user", "你好")}).text,
            "You said: 你好 (turn 1)\nTry: calc 6*7, ls ., colour");
  // Called directly, the tool line comes back as plain text; running it is the business of the
  // agent loop.
  EXPECT_EQ(external_reply(echo, {make_message("user", "calc 6*7")}).text, "Let me work that out.\n!calc 6*7");

  // An ask block goes to the asker; the answer comes back as the next prompt.
  quindle::agent::Hooks hooks;
  std::string asked;
  // Captures the local string by reference, so that string has to outlive the run.
  const quindle::AskFn asker = [&](const std::string& question, const std::vector<std::string>& opts,
                                   const std::string&) {
    asked = question + " " + testing::PrintToString(opts);
    return std::string("blue");
  };
  hooks.ask = asker;
  // "colour" makes the model ask; the hook answers "blue", which goes back marked as the user's
  // answer. That makes it the second user turn, hence "turn 2" in the final text.
  const auto result = quindle::agent::run({echo, {}, "colour", "", true, "en"}, hooks);
  EXPECT_EQ(asked, "Which colour do you like? { \"red\", \"blue\" }");
  EXPECT_EQ(result.text, "You said: [用户回答] blue (turn 2)\nTry: calc 6*7, ls ., colour");
}

}  // namespace
