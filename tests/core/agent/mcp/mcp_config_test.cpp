/*
 * Checks how tool-server settings are read from JSON, completed with stored secrets and edited on
 * disk. parse_config gets its text directly, with the file name as a label for messages, while
 * load_config and write_disabled work on mcp.json inside a given directory. Faults are expected
 * back as data: a problem per rejected server, a warning, or an error text. The tests share no
 * state, and those that touch the disk make their own scratch directory.
 */
#include "core/agent/mcp/config.h"
#include "core/base/json.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quindle::mcp;
using quindle::testing::ScratchDir;

TEST(McpConfig, ReadsTheReadmeFormAndOurOwnMembers) {
  const auto config = parse_config(R"({"mcpServers": {
    "fs": {"command": "npx", "args": ["-y", "@scope/server", "/tmp"], "env": {"MODE": "x"}, "cwd": "/srv"},
    "web": {"url": "http://127.0.0.1:3001/mcp", "headers": {"X-Team": "a"}, "approve": "always",
            "allowed_tools": ["get"], "timeout_s": 5, "disabled": true, "type": "http"}}})",
                                   "mcp.json");
  EXPECT_TRUE(config.problems.empty());
  // The "type" member is accepted without a word, and a plain header such as X-Team does not count
  // as a credential.
  EXPECT_TRUE(config.warnings.empty());
  ASSERT_EQ(config.servers.size(), 2u);
  const auto& fs = config.servers[0];
  EXPECT_EQ(fs.name, "fs");
  EXPECT_EQ(fs.command, "npx");
  EXPECT_EQ(fs.args, (std::vector<std::string>{"-y", "@scope/server", "/tmp"}));
  EXPECT_EQ(fs.env, (NamedValues{{"MODE", "x"}}));
  EXPECT_EQ(fs.cwd, "/srv");
  EXPECT_FALSE(fs.is_http());
  EXPECT_FALSE(fs.approve_always);
  // "fs" sets no time limit and no "approve", so this and the line above check the defaults: 60
  // seconds, and asking first.
  EXPECT_EQ(fs.timeout_s, 60.0);
  const auto& web = config.servers[1];
  EXPECT_TRUE(web.is_http());
  EXPECT_EQ(web.headers, (NamedValues{{"X-Team", "a"}}));
  EXPECT_TRUE(web.approve_always);
  EXPECT_TRUE(web.disabled);
  EXPECT_EQ(web.allowed_tools, std::vector<std::string>{"get"});
  EXPECT_EQ(web.timeout_s, 5.0);
}

TEST(McpConfig, AFaultyServerIsLeftOutWithOneMessageAndTheOthersStay) {
  struct Case {
    // Raw JSON put in as the value of "bad". It need not be an object, which is what the last case
    // uses.
    const char* entry;
    // The middle of the expected sentence; the loop adds the file and server before it and the
    // outcome after it.
    const char* message;
  } cases[] = {
      {R"({"args": []})", "has neither \"command\" nor \"url\""},
      {R"({"command": "a", "url": "http://x"})", "has both \"command\" and \"url\""},
      {R"({"command": "a", "colour": "red"})", "unknown member \"colour\""},
      {R"({"command": "a", "approve": "sometimes"})", "\"approve\" must be \"ask\" or \"always\""},
      {R"({"command": "a", "timeout_s": -1})", "\"timeout_s\" must be a positive number of seconds"},
      {R"({"command": "a", "args": "x"})", "\"args\" must be a list of texts"},
      {R"({"command": "a", "env": {"A": 1}})", "\"env\" member \"A\" must be a text"},
      {R"({"url": "ftp://x"})", "\"url\" must start with http:// or https://"},
      {R"("npx")", "must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto config = parse_config(
        std::string(R"({"mcpServers": {"bad": )") + c.entry + R"(, "good": {"command": "x"}}})", "/base/mcp.json");
    ASSERT_EQ(config.problems.size(), 1u);
    // For the last case the whole text is: /base/mcp.json: server "bad" must be an object; it was
    // left out.
    EXPECT_EQ(config.problems[0], std::string("/base/mcp.json: server \"bad\" ") + c.message + "; it was left out");
    ASSERT_EQ(config.servers.size(), 1u);
    EXPECT_EQ(config.servers[0].name, "good");
  }
}

TEST(McpConfig, AMissingFileMeansNoServersAndAMalformedOneSaysSo) {
  ScratchDir dir;
  // The new directory holds no mcp.json. That is a normal state, so it must not produce a problem.
  auto config = load_config(dir.path());
  EXPECT_TRUE(config.servers.empty());
  EXPECT_TRUE(config.problems.empty());

  dir.write("mcp.json", "{\"mcpServers\": {");
  config = load_config(dir.path());
  EXPECT_TRUE(config.servers.empty());
  ASSERT_EQ(config.problems.size(), 1u);
  // Compares this part alone, so the path before it and any detail after it are free to vary.
  EXPECT_NE(config.problems[0].find("mcp.json: not valid JSON"), std::string::npos) << config.problems[0];
}

TEST(McpConfig, CredentialsInTheClearDrawOneWarningThatNamesNoValue) {
  const auto config = parse_config(R"({"mcpServers": {
    "a": {"url": "http://h/mcp", "headers": {"Authorization": "Bearer sk-123", "X-Ok": "${secret:OK}"}},
    "b": {"command": "x", "env": {"GITHUB_TOKEN": "ghp_456", "API_KEY": "k", "PLAIN": "v"}}}})",
                                   "mcp.json");
  ASSERT_EQ(config.warnings.size(), 1u);
  const std::string& warning = config.warnings[0];
  // The names follow the file's order, GITHUB_TOKEN before API_KEY. X-Ok is missing from the list
  // because its value is a ${secret:...} reference, and PLAIN because its name does not suggest a
  // credential.
  EXPECT_NE(warning.find("a/Authorization, b/GITHUB_TOKEN, b/API_KEY"), std::string::npos) << warning;
  // The one-letter values are not searched for, since a single letter can turn up in ordinary
  // words. "Bearer" is, so even the harmless start of a header value must stay out.
  for (const char* secret : {"sk-123", "ghp_456", "Bearer"}) EXPECT_EQ(warning.find(secret), std::string::npos);
}

TEST(McpConfig, SecretsAreFilledInFromTheStoreAndAMissingOneIsNamed) {
  // nullopt means "not stored", which keeps a missing secret distinct from one that is stored but
  // empty.
  const SecretLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TOKEN") return "s3cret";
    return std::nullopt;
  };
  NamedValues values{{"Authorization", "Bearer ${secret:TOKEN}"}, {"Plain", "x"}};
  std::string error;
  // Works in place: the placeholder is replaced inside its text, so "Bearer " in front of it
  // stays, and values without a placeholder are left as they are.
  ASSERT_TRUE(resolve_secrets(values, lookup, error)) << error;
  EXPECT_EQ(values, (NamedValues{{"Authorization", "Bearer s3cret"}, {"Plain", "x"}}));

  NamedValues missing{{"A", "${secret:OTHER}"}};
  EXPECT_FALSE(resolve_secrets(missing, lookup, error));
  EXPECT_EQ(error, "secret OTHER is not stored; set it with /mcp secret OTHER");
}

// Binary mode turns off newline translation, so the text can be compared byte for byte. A file
// that cannot be opened reads as "".
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the one member changes: the other members, their order and non-ASCII text stay.
TEST(McpConfig, DisablingAndEnablingRewritesOnlyThatMember) {
  const std::string file = R"({"mcpServers": {
    "fs": {"command": "npx", "args": ["-y", "@scope/server", "C:/Grüße"], "env": {"Z": "1", "A": "2"}},
    "web": {"disabled": true, "url": "http://127.0.0.1:3001/mcp", "timeout_s": 5}}, "note": "kept"})";
  struct Case {
    const char* name;
    std::string server;
    bool disabled;
    std::string expected;  // the file after, compared as ordered JSON
    std::string error;
  } cases[] = {
      {"disable adds the member last",
       "fs",
       true,
       R"({"mcpServers": {
         "fs": {"command": "npx", "args": ["-y", "@scope/server", "C:/Grüße"], "env": {"Z": "1", "A": "2"},
                "disabled": true},
         "web": {"disabled": true, "url": "http://127.0.0.1:3001/mcp", "timeout_s": 5}}, "note": "kept"})",
       ""},
      {"enable takes it out",
       "web",
       false,
       R"({"mcpServers": {
         "fs": {"command": "npx", "args": ["-y", "@scope/server", "C:/Grüße"], "env": {"Z": "1", "A": "2"}},
         "web": {"url": "http://127.0.0.1:3001/mcp", "timeout_s": 5}}, "note": "kept"})",
       ""},
      {"enabling an enabled server changes nothing", "fs", false, file, ""},
      {"no such server", "gone", true, file, "mcp.json: no server \"gone\"; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("mcp.json", file);
    const std::string error = write_disabled(dir.path(), c.server, c.disabled);
    // Any text ends with "", so ends_with alone would let an unexpected error through when none is
    // expected. The second half requires both to be empty or neither.
    EXPECT_TRUE(error.ends_with(c.error) && error.empty() == c.error.empty()) << error;
    // Parsing and dumping both sides removes differences in white space, so the layout of the
    // rewritten file is not tested.
    EXPECT_EQ(quindle::json::parse(slurp(dir / "mcp.json")).dump(), quindle::json::parse(c.expected).dump());
    // With an unknown server there is no flag to read back; the unchanged file was the whole
    // check.
    if (!c.error.empty()) continue;
    const auto config = load_config(dir.path());
    ASSERT_EQ(config.servers.size(), 2u);
    // Reads the flag through the loader as well: "fs" is at position 0 and "web" at 1.
    EXPECT_EQ(config.servers[c.server == "fs" ? 0 : 1].disabled, c.disabled);
  }
  ScratchDir dir;
  // No mcp.json exists yet, and unlike load_config, which accepts that, an edit has to report it.
  EXPECT_TRUE(write_disabled(dir.path(), "fs", true).ends_with("mcp.json: cannot be read as a JSON object; nothing was changed"));
  dir.write("mcp.json", "{\"mcpServers\": ");
  EXPECT_TRUE(write_disabled(dir.path(), "fs", true).ends_with("nothing was changed"));
  // A file that cannot be parsed must come through byte for byte, so a half-finished edit by hand
  // is not lost.
  EXPECT_EQ(slurp(dir / "mcp.json"), "{\"mcpServers\": ");
}

}  // namespace

