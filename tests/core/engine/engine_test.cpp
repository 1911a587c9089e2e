/*
 * Pins the exact wording of the rule-based built-in assistant and the way a chat call picks its
 * back end. Most tests send one message through a small helper straight to the rules and compare
 * the whole reply; replies holding the time are matched by form. The last test goes through the
 * chat entry point instead, where an unknown back end comes back as a failure.
 */
#include "core/engine/engine.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace quindle;

std::string reply(const std::string& message, bool agent_mode, const std::string& lang = "en") {
  return engine::builtin_reply(message, agent_mode, lang);
}

const std::string kGreetingEn =
    "Hi, I am the Quindle built-in assistant. Chat with me, or in Agent mode let me run commands and write files.";
const std::string kFallbackEn =
    "I did not catch that. I can chat, tell time, or in agent mode run commands / write files. Try 'run dir' or "
    "'!calc 1+2'.";

// Keywords match inside words: "this" and "which" contain "hi", and "running late" yields "ning
// late" after "run". The greeting ignores case, while "Run" does not count as "run". The command
// is the first non-blank line after the keyword, without an ASCII colon or backticks; a full-width
// colon stays.
TEST(BuiltinReplyTest, RulesInOrder) {
  struct Case {
    const char* message;
    bool agent;
    std::string expect;
  } cases[] = {
      {"  !calc 1+2", false, "  !calc 1+2"},
      {"[tool results]\n3", true, "Done with the tool calls above."},
      {"this", false, kGreetingEn},
      {"which one", false, kGreetingEn},
      {"hi, what time is it", false, kGreetingEn},
      {"HELLO", false, kGreetingEn},
      {"please run `dir`", true, "!cmd dir"},
      {"执行 ipconfig /all", true, "!cmd ipconfig /all"},
      {"run:  tasklist", true, "!cmd tasklist"},
      {"I am running late", true, "!cmd ning late"},
      {"Run dir", true, kFallbackEn},
      {"执行：dir", true, "!cmd ：dir"},
      {"run\n  dir\nnext", true, "!cmd dir"},
      {"run ``", true, "!cmd "},
      {"save it to a file", true, "Use !write <path> then content then !endwrite."},
      {"save it", true, kFallbackEn},
      {"run dir", false, kFallbackEn},
      {"save the file", false, kFallbackEn},
      {"", false, kFallbackEn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(reply(c.message, c.agent), c.expect);
  }
}

TEST(BuiltinReplyTest, LanguageSelectsTexts) {
  EXPECT_EQ(reply("[tool results]\n3", true, "zh"), "已完成上述工具调用。");
  // A language without its own texts gets the English ones.
  EXPECT_EQ(reply("[tool results]\n3", true, "fr"), "Done with the tool calls above.");
  EXPECT_EQ(reply("你好", false, "zh"),
            "你好，我是 Quindle 内置助手。可以和我对话，或在 Agent 模式下让我运行命令、写文件。");
  EXPECT_EQ(engine::builtin_reply("", false, "zh"),
            "我不懂这条，但我能做：对话、报时间、Agent 模式运行命令/写文件。试试「运行 dir」或「!calc 1+2」。");
}

TEST(BuiltinReplyTest, TimeHasFixedForm) {
  const std::regex en("Current time: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
  // "update" asks for the time because it contains "date".
  EXPECT_TRUE(std::regex_match(reply("update", false), en));
  EXPECT_TRUE(std::regex_match(reply("今天几号", false, "zh").substr(std::string("现在时间：").size()),
                               std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")));
}

TEST(ChatDispatchTest, BackEndIsExactAndCaseSensitive) {
  ModelConfig model;
  model.type = "builtin";
  engine::ChatContext context;
  context.lang = "en";
  EXPECT_EQ(engine::chat(model, {make_message("user", "hi")}, context).text, kGreetingEn);
  // Once set, the back end decides, although the type still names a valid one.
  model.backend = "Builtin";
  const EngineReply unknown = engine::chat(model, {}, context);
  EXPECT_EQ(unknown.failure.kind, FailureKind::config);
  EXPECT_EQ(unknown.failure.detail, "unknown model backend: Builtin");
}

}  // namespace
