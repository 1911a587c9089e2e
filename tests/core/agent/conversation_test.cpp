#include "core/agent/conversation.h"
#include "core/base/text.h"
#include "core/engine/prompts.h"
#include "core/state/quota.h"
#include "support/event_names.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace quindle;
using namespace quindle::conversation;
using quindle::testing::ScratchDir;

constexpr const char* kHost = "lumbra.test";

ModelConfig builtin() {
  ModelConfig m;
  m.id = "builtin";
  m.name = "Builtin";
  m.type = "builtin";
  return m;
}

ModelConfig lumbra() {
  ModelConfig m;
  m.id = "cloud:lumbra-qwen";
  m.type = "openai";
  m.base_url = std::string("https://") + kHost + "/v1";
  return m;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both programs keep and count a finished turn by this one table; what differs
// between them is only which ending a user's action gives (Stop: stopped, the
// console's Ctrl+C: abandoned).
TEST(ConversationTest, EveryEndingIsKeptAndCountedByOneTable) {
  struct Case {
    Ending ending;
    bool kept;
  } cases[] = {{Ending::answered, true}, {Ending::failed, true}, {Ending::stopped, true}, {Ending::abandoned, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    ScratchDir dir;
    const Conversation talk({dir.path(), "ann"}, kHost);
    const Turn turn{lumbra(), {}, "question", "", false, "en"};
    Outcome outcome;
    outcome.ending = c.ending;
    outcome.reply = "reply";

    // The console: prompt and reply recorded together, in memory and in the transcript.
    tree::Tree messages;
    const std::filesystem::path transcript = dir.path() / "t.txt";
    const Quota after = talk.keep(turn, outcome, {&messages, transcript, ""});
    EXPECT_EQ(messages.messages.size(), c.kept ? 2u : 0u);
    EXPECT_EQ(read_file(transcript).empty(), !c.kept);
    EXPECT_EQ(after.limit, std::optional<int>(30));
    EXPECT_EQ(after.used, c.kept ? 1 : 0);

    // The desktop: the prompt was recorded when sent; the reply carries its time stamp.
    tree::Tree task = tree::repair({make_message("user", "question")}, "");
    talk.keep(turn, outcome, {&task, {}, "2026-01-02 03:04:05"}, /*prompt_recorded=*/true);
    ASSERT_EQ(task.messages.size(), c.kept ? 2u : 1u);
    if (c.kept) {
      // Below the prompt, and the path's new end. A failure is marked, so no later
      // request sends it as something the assistant said.
      json expected = {{"role", "assistant"}, {"content", "reply"}, {"ts", "2026-01-02 03:04:05"}};
      if (c.ending == Ending::failed) expected["failed"] = true;
      expected["id"] = "m2";
      expected["parent"] = "m1";
      EXPECT_EQ(task.messages[1], expected);
      EXPECT_EQ(task.active, "m2");
    }
    EXPECT_EQ(talk.quota(turn.model).used, c.kept ? 2 : 0);
  }
}

TEST(ConversationTest, QuotaGateAppliesOnlyToLumbraModelsOfASignedInUser) {
  ScratchDir dir;
  for (int i = 0; i < 30; ++i) quota::spend(dir.path(), "ann", "cloud:lumbra-qwen");
  EXPECT_TRUE(Conversation({dir.path(), "ann"}, kHost).quota(lumbra()).exhausted());
  EXPECT_FALSE(Conversation({dir.path(), "bob"}, kHost).quota(lumbra()).exhausted());
  EXPECT_FALSE(Conversation({dir.path(), ""}, kHost).quota(lumbra()).limit.has_value());
  EXPECT_FALSE(Conversation({dir.path(), "ann"}, kHost).quota(builtin()).limit.has_value());
  EXPECT_FALSE(Conversation({dir.path(), "ann"}, "other.host").quota(lumbra()).limit.has_value());
}

// The gate counts a turn when it lets it through; keep() then settles that count: it
// stands for a kept turn, goes back for an abandoned one, and moves to the model the
// turn ended with (the desktop counts against the task's model at the end).
TEST(ConversationTest, AdmittedTurnsAreCountedOnceAndGivenBackWhenNotKept) {
  ModelConfig other = lumbra();
  other.id = "cloud:lumbra-sn";
  struct Case {
    const char* name;
    Ending ending;
    bool switch_model;
    long long qwen, sn;  // counts after keep()
  } cases[] = {
      {"answered", Ending::answered, false, 1, 0},
      {"abandoned", Ending::abandoned, false, 0, 0},
      {"model switched", Ending::answered, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Conversation talk({dir.path(), "ann"}, kHost);
    Turn turn{lumbra(), {}, "question", "", false, "en"};
    const Quota gate = talk.admit(turn);
    EXPECT_EQ(gate.used, 0) << "what the turn found";
    EXPECT_EQ(talk.quota(lumbra()).used, 1) << "counted as it starts";
    if (c.switch_model) turn.model = other;
    Outcome outcome;
    outcome.ending = c.ending;
    talk.keep(turn, outcome, {});
    EXPECT_EQ(talk.quota(lumbra()).used, c.qwen);
    EXPECT_EQ(talk.quota(other).used, c.sn);
  }

  ScratchDir dir;
  for (int i = 0; i < 30; ++i) quota::spend(dir.path(), "ann", "cloud:lumbra-qwen");
  Turn turn{lumbra(), {}, "question", "", false, "en"};
  EXPECT_TRUE(Conversation({dir.path(), "ann"}, kHost).admit(turn).exhausted());
  EXPECT_FALSE(turn.counted.has_value());
  EXPECT_EQ(quota::check(dir.path(), "ann", "cloud:lumbra-qwen"), 30);
}

TEST(ConversationTest, FailuresAreOutcomesNeverExceptions) {
  // A back end's failure: the program's words for it are shown as an output section
  // of their own and are the reply; its kind tells it apart from an answer.
  ModelConfig no_address = lumbra();
  no_address.base_url = "";
  std::vector<std::string> shown;
  Hooks hooks;
  hooks.on_event = [&shown](const Event& event) { shown.push_back(event.text); };
  hooks.word_failure = [](const Failure& failure) { return "<" + std::string(failure_key(failure)) + ": " + failure.detail + ">"; };
  Outcome outcome = Conversation::run({no_address, {}, "hi", "", false, "en"}, hooks);
  EXPECT_EQ(outcome.ending, Ending::failed);
  EXPECT_EQ(outcome.failure.kind, FailureKind::config);
  EXPECT_EQ(outcome.reply, "<fail_config: no base_url>");
  EXPECT_EQ(shown, (std::vector<std::string>{"", "<fail_config: no base_url>", ""}));
  // Without words of the program's own, the raw detail.
  EXPECT_EQ(Conversation::run({no_address, {}, "hi", "", false, "en"}, {}).reply, "no base_url");

  // Anything thrown inside the turn (here by the consent function) ends it as failed.
  hooks.consent = [](const ConsentRequest&) -> bool { throw std::runtime_error("dialog gone"); };
  outcome = Conversation::run({builtin(), {}, "!cmd rm -rf /tmp/quindle-none", "", true, "en"}, hooks);
  EXPECT_EQ(outcome.ending, Ending::failed);
  EXPECT_EQ(outcome.failure.kind, FailureKind::internal);
  EXPECT_EQ(outcome.reply, "<fail_internal: dialog gone>");

  outcome = Conversation::run({builtin(), {}, "hello", "", false, "en"}, {});
  EXPECT_EQ(outcome.ending, Ending::answered);
  EXPECT_FALSE(outcome.failure);
}

// Stop ends the running command's whole process tree: what it would still have done
// never happens, and the turn ends with its stop mark.
TEST(ConversationTest, StopEndsTheRunningCommandAndTheTurn) {
  ScratchDir dir;
  const std::filesystem::path marker = dir.path() / "after_stop.txt";
  const std::filesystem::path next = dir.path() / "next_directive.txt";
  StopSignal stop;
  Hooks hooks;
  hooks.stop = &stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.set();
  });
  const auto started = std::chrono::steady_clock::now();
  // The rest of the reply's directives do not run either.
  const std::string command = "!cmd sleep 3; touch '" + text::from_path(marker) + "'\n!cmd touch '" +
                              text::from_path(next) + "'\n!write " + text::from_path(next) + "\nx\n!endwrite";
  const Outcome outcome = Conversation::run({builtin(), {}, command, "", true, "en"}, hooks);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(outcome.ending, Ending::stopped);
  EXPECT_TRUE(outcome.reply.ends_with(engine::stop_mark("en"))) << outcome.reply;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(next));
}

// The built-in responder answers what the user typed, never the recalled history
// placed before it.
TEST(ConversationTest, BuiltinAnswersOnlyWhatWasTyped) {
  struct Case {
    const char* context;
    const char* prompt;
    bool agent_mode;
    const char* lang;
    const char* expect;
  } cases[] = {
      {"", "!calc 6*7", true, "en", "Done with the tool calls above."},
      {"user: hello there", "!calc 6*7", true, "en", "Done with the tool calls above."},
      {"user: 你好\nassistant: 命令或处理文件时要小心", "!calc 6*7", true, "zh", "已完成上述工具调用。"},
      {"user: please run ls\n运行 echo hi", "!calc 6*7", true, "zh", "已完成上述工具调用。"},
      {"user: hello there", "!calc 6*7", false, "en", "!calc 6*7"},
      {"user: run echo never", "what now?", true, "en",
       "I did not catch that. I can chat, tell time, or in agent mode run commands / write files. Try "
       "'run dir' or '!calc 1+2'."},
      {"user: 你好", "hello", false, "zh",
       "你好，我是 Quindle 内置助手。可以和我对话，或在 Agent 模式下让我运行命令、写文件。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " | " + c.prompt);
    std::vector<std::string> results;
    Hooks hooks;
    hooks.on_event = [&results](const Event& e) {
      if (e.kind == EventKind::tool_result) results.push_back(e.name + ": " + e.text);
    };
    const Outcome outcome = Conversation::run({builtin(), {}, c.prompt, c.context, c.agent_mode, c.lang}, hooks);
    EXPECT_EQ(outcome.reply, c.expect);
    if (std::string(c.expect).starts_with("Done") || std::string(c.expect).starts_with("已完成")) {
      EXPECT_EQ(results, std::vector<std::string>{"calc: 42"});
    } else {
      EXPECT_TRUE(results.empty());
    }
  }
}

}  // namespace
