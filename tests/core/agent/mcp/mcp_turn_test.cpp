/*
 * Runs tool calls against a real child process, mcp_fake_server, and checks consent, the two ways
 * tools are offered to a model, and the parsing of the !mcp line. The fixture starts the server,
 * copies its tool list into turn_ and answers each consent question from answer_, logging it in
 * questions_. Tests steer a call by setting answer_ beforehand, then count the questions to see
 * whether a grant spared one.
 */
#include "core/agent/mcp/turn.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::mcp;
using quindle::json;
using quindle::testing::ScratchDir;

class McpTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    Servers::Options options;
    options.base_dir = dir_.path();
    servers_ = std::make_unique<Servers>(options);
    ServerConfig server;
    server.name = "f";
    server.command = QUINDLE_BINARY_DIR "/mcp_fake_server";
    server.args = {"previous"};
    Config config;
    config.servers = {server};
    servers_->configure(config);
    ASSERT_TRUE(servers_->start_all().empty());
    // turn_ holds plain pointers to the servers and grants, which the fixture owns; both are
    // declared before turn_ and so outlive it.
    turn_.servers = servers_.get();
    turn_.grants = &grants_;
    // The tool list is read only after start_all has succeeded, since the tools come from the
    // running server.
    turn_.tools = servers_->tools();
    // The callback reads answer_ when it is called, so a test can change the answer between calls
    // without installing a new callback.
    turn_.ask = [this](const ConsentRequest& request) {
      questions_.push_back(request.question);
      return answer_;
    };
  }

  ScratchDir dir_;
  std::unique_ptr<Servers> servers_;
  Grants grants_;
  TurnTools turn_;
  ConsentAnswer answer_ = ConsentAnswer::no;
  std::vector<std::string> questions_;
};

TEST_F(McpTurn, ConsentAnswersRefuseAllowOnceOrAllowForTheTask) {
  const ExposedTool* echo = turn_.find("f__echo");
  ASSERT_TRUE(echo);
  const json args = {{"text", "hi"}};

  EXPECT_EQ(call_tool(turn_, *echo, args), kRefusalText);
  answer_ = ConsentAnswer::once;
  EXPECT_EQ(call_tool(turn_, *echo, args), "hi");
  EXPECT_EQ(questions_.size(), 2u);
  answer_ = ConsentAnswer::for_task;
  EXPECT_EQ(call_tool(turn_, *echo, args), "hi");
  answer_ = ConsentAnswer::no;
  EXPECT_EQ(call_tool(turn_, *echo, args), "hi");  // granted: not asked again
  // Four calls but three questions: the refusal, the single permission and the task grant each
  // asked, and the fourth call used the grant.
  EXPECT_EQ(questions_.size(), 3u);
  EXPECT_NE(questions_[0].find("\"f\" asks to run its tool \"echo\""), std::string::npos);
  EXPECT_NE(questions_[0].find("\"text\": \"hi\""), std::string::npos);

  // answer_ is still no, so the refusal below shows that the grant is gone and the answer counts
  // again.
  grants_.revoke("echo");
  EXPECT_EQ(call_tool(turn_, *echo, args), kRefusalText);
  turn_.ask = nullptr;  // nobody to ask: refused
  EXPECT_EQ(call_tool(turn_, *echo, args), kRefusalText);
}

TEST_F(McpTurn, ToolsAreOfferedAsNativeEntriesAndAsTheDirective) {
  const json entries = openai_tool_entries(turn_.tools);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["type"], "function");
  EXPECT_EQ(entries[0]["function"]["name"], "f__echo");
  EXPECT_EQ(entries[0]["function"]["description"], "[f] Echoes text");
  EXPECT_EQ(entries[0]["function"]["parameters"]["type"], "object");

  const std::string prompt = directive_prompt(turn_.tools, "en");
  EXPECT_NE(prompt.find("!mcp <server> <tool> <JSON arguments>"), std::string::npos);
  EXPECT_NE(prompt.find("- f echo: Echoes text\n"), std::string::npos) << prompt;
  // With no tools the prompt is empty, so the model is not told of a directive it has no use for.
  EXPECT_TRUE(directive_prompt({}, "en").empty());
}

TEST(McpDirective, ParsesServerToolAndArguments) {
  struct Case {
    const char* line;
    bool is_directive;
    const char* server;
    const char* tool;
    json arguments;
    // A malformed call still counts as a directive: it has a value and a filled error, so "!mcp
    // fs" yields a message. Only lines such as "!mcpx fs t", where the first word differs, yield
    // no value.
    const char* error;
  } cases[] = {
      {R"(!mcp fs read_file {"path": "a b.txt"})", true, "fs", "read_file", {{"path", "a b.txt"}}, ""},
      {"!mcp fs list_allowed_directories", true, "fs", "list_allowed_directories", json::object(), ""},
      {"!mcp fs read_file {oops", true, "fs", "read_file", json::object(),
       "ERR: the arguments of !mcp must be one JSON object on the same line"},
      {"!mcp fs", true, "fs", "", json::object(), "ERR: write !mcp <server> <tool> <JSON arguments>"},
      {"!mcpx fs t", false, "", "", json::object(), ""},
      {"!cmd dir", false, "", "", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto call = parse_directive(c.line);
    ASSERT_EQ(call.has_value(), c.is_directive);
    if (!call) continue;
    EXPECT_EQ(call->server, c.server);
    EXPECT_EQ(call->tool, c.tool);
    EXPECT_EQ(call->arguments, c.arguments);
    EXPECT_EQ(call->error, c.error);
  }
}

}  // namespace
