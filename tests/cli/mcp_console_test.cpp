// The console with a tool server configured: consent at the prompt (once, for the
// topic, refused), the /mcp commands, and a server that cannot start.
#include "support/cli_driver.h"
#include "support/devplatform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using quindle::testing::CliBase;
using quindle::testing::CliRun;
using quindle::testing::DevPlatform;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A test writes its own mcp.json into the base directory and then calls run() once. SetUp's
// config.json defines the model "cloud:dev", which run() selects by that id, so the two have to
// change together.
class McpConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no console is started against an
    // empty address.
    ASSERT_FALSE(platform_.url().empty());
    base_.dir().write("config.json", R"({"language": "en", "cloud_models": [{"id": "cloud:dev", "name": "Dev",
      "base_url": ")" + platform_.model_base_url() + R"(", "model": "quindle-dev"}]})");
  }
  // The whole script is handed over in advance, so any question the console asks takes the next
  // line of it. A call that prompts needs its answer on the line straight after it.
  CliRun run(const std::string& input) {
    return base_.run({"--token=" + platform_.token_for("demo"), "--model=cloud:dev"}, input,
                     {{"QUINDLE_AUTH_BASE", platform_.url()}});
  }

  DevPlatform platform_;
  CliBase base_;
};

TEST_F(McpConsole, ConsentOnceForTheTopicOrRefusedAndTheListing) {
  base_.dir().write("mcp.json", R"({"mcpServers": {"f": {"command": ")" QUINDLE_BINARY_DIR R"(/mcp_fake_server",
    "args": ["previous"]}}})");
  // The answers are n, y and a in turn. The fourth call has no answer line because the "a" given
  // to the third already covers it; if the console asked again, it would take "/mcp" as the answer
  // and the later checks would fail.
  const CliRun result = run(
      "/agent\n"
      "mcp f__echo {\"text\": \"first call\"}\nn\n"
      "mcp f__echo {\"text\": \"second call\"}\ny\n"
      "mcp f__echo {\"text\": \"third call\"}\na\n"
      "mcp f__echo {\"text\": \"fourth call\"}\n"
      "/mcp\n/mcp revoke echo\n/mcp\n/exit\n");
  const std::string& out = result.out;
  // Three questions for four calls: a refusal and an "allow once" leave no grant behind, so the
  // second and third calls ask again.
  EXPECT_EQ(count(out, "[tool server] The tool server \"f\" asks to run its tool \"echo\"."), 3u) << out;
  EXPECT_NE(out.find("  \"text\": \"first call\"\n}\n\nThe server describes this tool as: read-only (its own "
                     "claim, not checked)\n[y] allow once  [a] allow this tool for this topic  [other] refuse> "),
            std::string::npos) << out;
  // The refusal goes to the model; the user reads what was not run.
  EXPECT_NE(out.find("↳ Not run: you declined `{\"text\": \"first call\"}`"), std::string::npos) << out;
  // Only the model's own reply may quote its refusal text; no line the console words does.
  for (std::size_t at = out.find("↳"); at != std::string::npos; at = out.find("↳", at + 1)) {
    // The check covers one line at a time, from the arrow to its line break. On a last line
    // without a break, the huge length is cut by substr to what is left.
    EXPECT_EQ(out.substr(at, out.find('\n', at) - at).find("BLOCKED_BY_USER"), std::string::npos);
  }
  for (const char* shown : {"↳ [f__echo]: second call", "↳ [f__echo]: third call", "↳ [f__echo]: fourth call"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown;
  }
  EXPECT_NE(out.find("[*] f: running\n      tools: echo, slow\n      log: "), std::string::npos) << out;
  // The grant is listed by server and tool, while the revoke command in the script names the tool
  // alone. The second listing has to come up empty.
  EXPECT_NE(out.find("[*] Allowed in this topic: f echo\n"), std::string::npos);
  EXPECT_NE(out.find("[*] 1 grant(s) taken back\n"), std::string::npos);
  EXPECT_NE(out.find("[*] No tools allowed in this topic\n"), std::string::npos);
}

TEST_F(McpConsole, DisableAndEnableAreWrittenToTheFileAndStopOrStartTheServer) {
  // The raw string is closed around QUINDLE_BINARY_DIR so that the compiler joins the macro's
  // literal into the JSON. With "echo" in allowed_tools the calls raise no question, which is why
  // the script has no answer lines.
  base_.dir().write("mcp.json", R"({"mcpServers": {"f": {"command": ")" QUINDLE_BINARY_DIR R"(/mcp_fake_server",
    "args": ["previous"], "allowed_tools": ["echo"]}}})");
  const CliRun result = run(
      "/agent\n"
      "mcp f__echo {\"text\": \"before\"}\n"
      "/mcp disable f\n/mcp\n"
      "/mcp enable f\n"
      "mcp f__echo {\"text\": \"after\"}\n"
      "/mcp disable nobody\n/exit\n");
  const std::string& out = result.out;
  EXPECT_NE(out.find("[*] Tool server f disabled\n[*] f: disabled\n"), std::string::npos) << out;
  // No /mcp follows the enable command in the script, so the status and tool list expected here
  // have to be printed by the command itself.
  EXPECT_NE(out.find("[*] Tool server f enabled\n[*] f: running\n      tools: echo, slow\n"), std::string::npos)
      << out;
  for (const char* shown : {"↳ [f__echo]: before", "↳ [f__echo]: after", "mcp.json: no server \"nobody\""}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown;
  }
  std::ifstream in(base_.dir() / "mcp.json");
  // The {} is the end-of-stream iterator, so the file is copied up to its end, white space
  // included.
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // Switching the server off and on has to keep the other settings. The indentation is part of the
  // expected text, so a change in how the file is laid out fails here as well.
  EXPECT_NE(file.find("\"allowed_tools\": [\n        \"echo\"\n      ]\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("disabled"), std::string::npos) << file;
}

TEST_F(McpConsole, AFaultyFileAndAServerThatCannotStartAreReportedAndTheTurnGoesOn) {
  // Two different faults: "gone" is well formed but names a program that does not exist, while
  // "odd" has a member the reader does not know and is dropped while the file is read.
  base_.dir().write("mcp.json", R"({"mcpServers": {"gone": {"command": "no-such-mcp-server"},
    "odd": {"command": "x", "colour": "red"}}})");
  const CliRun result = run("/agent\nhello\n/exit\n");
  const std::string& out = result.out;
  EXPECT_NE(out.find("mcp.json: server \"odd\" unknown member \"colour\"; it was left out"), std::string::npos)
      << out;
  EXPECT_EQ(count(out, "tool server \"gone\" did not start: cannot run no-such-mcp-server: program not found"),
            1u);
  EXPECT_NE(out.find("Hello from the Quindle dev model. You said: hello"), std::string::npos);
}

// A server that starts a child in a session of its own: the child ends with the console.
TEST_F(McpConsole, NothingAServerStartedOutlivesTheConsole) {
  const std::filesystem::path pid_file = base_.dir() / "child.pid";
  base_.dir().write("mcp.json", R"({"mcpServers": {"f": {"command": ")" QUINDLE_BINARY_DIR R"(/mcp_fake_server",
    "args": ["leaves-child", ")" + pid_file.string() + R"("]}}})");
  const CliRun result = run("/agent\nhello\n/exit\n");
  EXPECT_NE(result.out.find("Hello from the Quindle dev model. You said: hello"), std::string::npos) << result.out;
  std::ifstream in(pid_file);
  long pid = 0;
  // Fails when the server wrote no pid, so the test cannot pass merely because no child was ever
  // started.
  ASSERT_TRUE(in >> pid);
  // Gone, or a zombie waiting for whoever adopted it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // In /proc/<pid>/stat the state letter follows the name in parentheses, as in "4242 (name) Z 1",
  // so ") Z" marks a zombie. If the process is gone the file does not open, getline fails and
  // running is false.
  const bool running = std::getline(stat, line) && line.find(") Z") == std::string::npos;
  EXPECT_FALSE(running) << line;
}

}  // namespace
