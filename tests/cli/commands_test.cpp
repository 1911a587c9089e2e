// The console's command table: which lines are commands, and what Tab does.
#include "cli/commands.h"

#include "support/cli_driver.h"
#include "support/devplatform.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::cli;

// Covers the console's slash commands from the parser up to the running program. A typed line is
// first split into name and argument, or rejected as ordinary text; the table then completes
// names, hands the part after a known name to that command's own completer, and lays out the help.
// The last test repeats this through a real terminal with a model server that counts requests, so
// a command line leaking to the model would show up there. The name is not folded to lower case by
// the parser, as /EXIT shows, and a second slash within the first word makes the line a path.
TEST(CommandLineTest, SplitsNameAndArgumentAndLeavesPathsToTheModel) {
  struct Case {
    const char* line;
    bool command;
    const char* name;
    const char* argument;
  } cases[] = {
      {"/help", true, "/help", ""},
      {"  /topic   a b  ", true, "/topic", "a b"},
      {"/EXIT", true, "/EXIT", ""},
      {"/usr/bin is what?", false, "", ""},
      {"/", false, "", ""},
      {"hello /help", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = command_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.command);
    // Rejected lines have no value to look into, so the checks below must be skipped for them.
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->argument, c.argument);
  }
}

TEST(CommandTableTest, TabCompletesNamesThenArguments) {
  CommandTable table;
  const auto none = [](const std::string&) { return Next::prompt; };
  // The completer receives just the argument typed so far and returns full candidates; the table
  // works out what to insert.
  table.add({"/topic", "[NAME]", "help_topic", none, [](std::string_view typed) {
               return starting_with({"alpha", "alps", "beta", "中文"}, typed);
             }});
  table.add({"/topics", "", "help_topics", none, {}});
  table.add({"/exit", "", "help_exit", none, {}});
  // Insert is what Tab adds at once, choices what it lists when nothing can be added. For "/topic
  // al" the candidates alpha and alps share "alp", so p is inserted; at "/topic alp" they part, so
  // both are listed. "/topic" gets no space, since /topics also begins with it.
  struct Case {
    const char* before;
    const char* insert;
    std::vector<std::string> choices;
  } cases[] = {
      {"/e", "xit", {}},
      {"/to", "pic", {}},
      {"/topic", "", {"/topic", "/topics"}},
      {"/topic b", "eta", {}},
      {"/topic al", "p", {}},
      {"/topic alp", "", {"alpha", "alps"}},
      {"/topic 中", "文", {}},
      {"/topic z", "", {}},
      {"/exit x", "", {}},
      {"/nope x", "", {}},
      {"hello", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const quindle::console::Completion got = table.complete(c.before);
    EXPECT_EQ(got.insert, c.insert);
    EXPECT_EQ(got.choices, c.choices);
  }
  // A single name that takes an argument gets the space before it.
  CommandTable one;
  one.add({"/topic", "[NAME]", "help_topic", none, {}});
  // With /topics absent the name is unambiguous, so the rest of it and a space are inserted, ready
  // for the argument.
  EXPECT_EQ(one.complete("/t").insert, "opic ");
}

TEST(CommandTableTest, HelpHasOneLinePerCommandInTheTablesOrder) {
  CommandTable table;
  const auto none = [](const std::string&) { return Next::prompt; };
  table.add({"/help", "", "help_help", none, {}});
  table.add({"/lang", "zh|en", "help_lang", none, {}});
  // The descriptions line up after the widest entry: "/lang zh|en" takes 11 characters plus 2
  // spaces, so "/help" is padded with 8.
  EXPECT_EQ(table.help(quindle::Lang::en), "  /help        list the commands\n  /lang zh|en  switch the interface language\n");
  EXPECT_EQ(table.names(), "/help /lang");
}

// At the terminal: commands, Tab and lines that only look like commands are all
// answered by the program itself; the model hears nothing of them.
TEST(ConsoleCommandsTest, SlashLinesAreAnsweredLocally) {
  using namespace quindle::testing;
  DevPlatform platform;
  ASSERT_FALSE(platform.url().empty());
  LoopbackServer model;
  // Any request would fail with this status, but the proof is the empty request list at the end.
  model.on([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  CliBase base;
  base.dir().write("config.json", R"({"language": "en", "cloud_models": [{"id": "cloud:x", "name": "x", "base_url": ")" +
                                      model.url() + R"(/v1", "api_key": "", "model": "m"}]})");
  PtySession pty(base.program(), {"--token=" + platform.token_for("demo"), "--model=cloud:x"},
                 {{"QUINDLE_AUTH_BASE", platform.url()}, {"TERM", "xterm"}});
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  struct Step {
    const char* keys;
    const char* shown;
  } steps[] = {
      {"/help\r", "/reset-account-data  erase this account's local data"},
      {"/exti\r", "[!] unknown command /exti, /help lists them"},
      {"/topic\r", "[*] Current topic: x ("},
      {"/to\ts\r", "Topics: x"},        // Tab completes the common start of /topic and /topics
      {"/lang e\t\r", "Interface language set to: English"},
      {"/topic \t\r", "[*] Switched to topic: x (loaded"},  // the only topic, completed
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.keys);
    // Taken before the keys are sent, so that prompts and replies of earlier steps cannot satisfy
    // the waits below.
    const std::size_t mark = pty.screen().size();
    pty.send(step.keys);
    EXPECT_TRUE(pty.wait_for(step.shown, std::chrono::seconds(10), mark)) << pty.screen().substr(mark);
    // Waiting for the next prompt keeps the steps apart: the following keys go out once this
    // command has finished.
    EXPECT_TRUE(pty.wait_for("you> ", std::chrono::seconds(10), mark)) << pty.screen().substr(mark);
  }
  pty.send("/exit\r");
  EXPECT_EQ(pty.wait_exit(), 0) << pty.screen();
  EXPECT_TRUE(model.requests().empty());
}

}  // namespace
