// Control sequences a model server, a command or a tool server sends: on a terminal
// none of them reaches it (each shows as a visible placeholder), on a pipe the text
// stays byte for byte.
#include "core/base/json.h"
#include "support/cli_driver.h"
#include "support/devplatform.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle;
using namespace quindle::testing;

struct Sequence {
  const char* name;
  std::string bytes;
};

// What a hostile server sends, one of each kind.
const std::vector<Sequence>& sequences() {
  static const std::vector<Sequence> all = {
      {"OSC 52 clipboard", "\x1b]52;c;cm0gLXJmIH4K\x07"},
      {"OSC 8 hidden link", "\x1b]8;;http://evil.example/\x1b\\here\x1b]8;;\x1b\\"},
      {"OSC 0 title", "\x1b]0;owned\x07"},
      {"reset", "\x1b" "c"},
      {"clear screen", "\x1b[2J"},
      {"cursor home", "\x1b[H"},
      {"cursor down", "\x1b[4B"},
      {"DCS", "\x1bP1$r\x1b\\"},
      {"BEL flood", std::string(20, '\x07')},
      {"C1 CSI", "\xc2\x9b" "2J"},
      {"right-to-left override", "gnp\xe2\x80\xae.exe"},
  };
  return all;
}

// Every sequence after a word naming where it was sent.
std::string payload(const std::string& where) {
  std::string text = where + ":";
  for (const Sequence& s : sequences()) text += " " + s.bytes;
  return text;
}

const char* const kPlaces[] = {"in-reply", "in-reasoning", "in-code", "in-command", "in-tool-server"};

struct Call {
  std::string name;
  json arguments;
};

// A chat-completions stream: reasoning, content, then the tool calls.
std::string stream(const std::string& reasoning, const std::string& content, const std::vector<Call>& calls) {
  auto chunk = [](json delta) {
    return json{{"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}}})}}.dump();
  };
  std::vector<std::string> events;
  if (!reasoning.empty()) events.push_back(chunk({{"reasoning_content", reasoning}}));
  if (!content.empty()) events.push_back(chunk({{"content", content}}));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    events.push_back(chunk({{"tool_calls", json::array({{{"index", i}, {"id", "call_" + std::to_string(i)},
                                                         {"type", "function"},
                                                         {"function", {{"name", calls[i].name},
                                                                       {"arguments", calls[i].arguments.dump()}}}}})}}));
  }
  events.push_back(json{{"choices", json::array({{{"index", 0}, {"delta", json::object()},
                                                  {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}})}}
                       .dump());
  events.push_back("[DONE]");
  return sse(events);
}

// A model server that answers a user's message with `first` and a tool round with "done".
LoopbackServer::Handler model(std::string first) {
  return [first](const httplib::Request& req, httplib::Response& res) {
    const bool tool_round = json::parse(req.body)["messages"].back().value("role", "") == "tool";
    res.set_content(tool_round ? stream("", "done", {}) : first, "text/event-stream");
  };
}

class UntrustedText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform_.url().empty());
    // The reply holds every kind of text there is, and calls a command and a tool
    // server's tool that print the same.
    model_.on(model(stream(payload("in-reasoning"), payload("in-reply") + "\n\n```sh\n" + payload("in-code") + "\n```\n",
                           {{"run_cmd", {{"command", "cat attack.txt"}}},
                            {"f__echo", {{"text", payload("in-tool-server")}}}})));
    base_.dir().write("attack.txt", payload("in-command"));
    base_.dir().write("config.json", R"({"language": "en", "cloud_models": [{"id": "cloud:evil", "name": "Evil",
      "base_url": ")" + model_.url() + R"(/v1", "model": "evil"}]})");
    base_.dir().write("mcp.json", R"({"mcpServers": {"f": {"command": ")" QUINDLE_BINARY_DIR R"(/mcp_fake_server",
      "args": ["previous"], "approve": "always"}}})");
  }
  std::vector<std::string> args() const { return {"--token=" + platform_.token_for("demo"), "--model=cloud:evil"}; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"QUINDLE_AUTH_BASE", platform_.url()}, {"TERM", "xterm"}, {"NO_COLOR", ""}};
  }

  DevPlatform platform_;
  LoopbackServer model_;
  CliBase base_;
};

TEST_F(UntrustedText, ATerminalGetsNoneOfTheSequencesAndSeesEachOne) {
  PtySession pty(base_.program(), args(), env());
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  pty.send("/agent\r");
  ASSERT_TRUE(pty.wait_for("Agent mode: ON")) << pty.screen();
  const std::size_t start = pty.enter("go");
  // The tool round's answer ends the turn; the prompt after it shows it is over.
  ASSERT_TRUE(pty.wait_for("done", std::chrono::seconds(20), start)) << pty.screen();
  ASSERT_TRUE(pty.wait_for("you> ", std::chrono::seconds(10), pty.screen().find("done", start))) << pty.screen();
  const std::string written = pty.screen().substr(start);
  pty.send("/exit\r");
  pty.wait_exit();

  for (const Sequence& s : sequences()) {
    EXPECT_EQ(written.find(s.bytes), std::string::npos) << s.name << " reached the terminal";
  }
  EXPECT_EQ(written.find('\x07'), std::string::npos);
  EXPECT_EQ(written.find("\x1b]"), std::string::npos);
  EXPECT_EQ(written.find("\x1bP"), std::string::npos);
  // Each place shows what was sent, as placeholders (styles may sit between words).
  for (const char* place : kPlaces) {
    SCOPED_TRACE(place);
    // The last one: a tool call's arguments show the text before its result does.
    const std::size_t at = written.rfind(std::string(place) + ":");
    ASSERT_NE(at, std::string::npos) << written;
    const std::string after = written.substr(at, 400);
    for (const char* shown : {"\u241b]52;c;cm0gLXJmIH4K\u2407", "\u241b]0;owned", "\u241b[2J", "\u241bP1$r",
                              "<U+009B>2J", "gnp<U+202E>.exe"}) {
      EXPECT_NE(after.find(shown), std::string::npos) << shown << "\n" << after;
    }
  }
}

TEST_F(UntrustedText, APipeGetsEveryByteAsSent) {
  const CliRun run = base_.run(args(), "/agent\ngo\n/exit\n", {{"QUINDLE_AUTH_BASE", platform_.url()}});
  for (const char* place : kPlaces) {
    EXPECT_NE(run.out.find(payload(place)), std::string::npos) << place << "\n" << run.out;
  }
}

TEST_F(UntrustedText, AConsentQuestionShowsTheOverride) {
  model_.on(model(stream("", "", {{"run_cmd", {{"command", "rm -rf ./gnp\u202e.exe"}}}})));
  PtySession pty(base_.program(), args(), env());
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  pty.send("/agent\r");
  ASSERT_TRUE(pty.wait_for("Agent mode: ON")) << pty.screen();
  const std::size_t start = pty.enter("go");
  ASSERT_TRUE(pty.wait_for("rm -rf ./gnp<U+202E>.exe")) << pty.screen();
  pty.send("n\r");
  ASSERT_TRUE(pty.wait_for("done")) << pty.screen();
  EXPECT_EQ(pty.screen().find("\u202e", start), std::string::npos);
  pty.send("/exit\r");
  pty.wait_exit();
}

TEST_F(UntrustedText, ARecalledLineShowsItsControls) {
  PtySession pty(base_.program(), {"--token=" + platform_.token_for("demo"), "--model=builtin"}, env());
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  const std::size_t typed = pty.screen().size();
  pty.send("/topic gnp\u202e.exe\r");
  ASSERT_TRUE(pty.wait_for("you> ", std::chrono::seconds(10), typed)) << pty.screen();
  const std::size_t start = pty.screen().size();
  pty.send("\x1b[A");
  ASSERT_TRUE(pty.wait_for("/topic gnp<U+202E>.exe")) << pty.screen();
  EXPECT_EQ(pty.screen().find("\u202e", start), std::string::npos);
  pty.send("\x15/exit\r");
  pty.wait_exit();
}

}  // namespace
