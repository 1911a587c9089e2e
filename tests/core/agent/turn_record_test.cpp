// What a turn keeps of its tool calls and what later requests send: the records in
// the stored messages and the transcript, the request under the model's context
// budget, and the one retry at half the budget.
#include "core/agent/conversation.h"
#include "core/engine/context_budget.h"
#include "core/engine/prompts.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quindle;
using namespace quindle::conversation;
using quindle::testing::LoopbackServer;
using quindle::testing::ScratchDir;

ModelConfig builtin() {
  ModelConfig m;
  m.id = m.name = m.type = "builtin";
  return m;
}

ModelConfig served(const LoopbackServer& server, long long context_tokens = 0) {
  ModelConfig m;
  m.id = "cloud:test";
  m.name = "Test model";
  m.type = "openai";
  m.base_url = server.url() + "/v1";
  m.model = "m";
  m.context_tokens = context_tokens;
  return m;
}

// A server that answers "ok" and keeps every request body.
void answer_ok(LoopbackServer& server) {
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(quindle::testing::sse({R"({"choices":[{"delta":{"content":"ok"}}]})"}) + "data: [DONE]\n\n",
                    "text/event-stream");
  });
}

json sent_messages(const quindle::testing::RecordedRequest& request) { return json::parse(request.body)["messages"]; }

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A conversation of `pairs` question-and-answer turns, each message about 240 bytes.
std::vector<ChatMessage> conversation_of(int pairs) {
  std::vector<ChatMessage> messages;
  for (int i = 0; i < pairs; ++i) {
    messages.push_back(make_message("user", "question " + std::to_string(i) + " " + std::string(220, 'q')));
    messages.push_back(make_message("assistant", "answer " + std::to_string(i) + " " + std::string(220, 'a')));
  }
  return messages;
}

// One agent-mode turn of the built-in model, its records kept as the programs keep them.
struct KeptTurn {
  Outcome outcome;
  tree::Tree stored;
  std::string transcript;
  std::vector<std::string> shown;  // tool results as the event sink got them
};

KeptTurn keep_turn(const std::string& prompt, const Hooks& given = {}) {
  ScratchDir dir;
  KeptTurn kept;
  Hooks hooks = given;
  hooks.on_event = [&kept](const Event& event) {
    if (event.kind == EventKind::tool_result) kept.shown.push_back(std::string(ending_name(event.ending)));
  };
  const Turn turn{builtin(), {}, prompt, "", true, "en"};
  kept.outcome = Conversation::run(turn, hooks);
  const std::filesystem::path transcript = dir.path() / "t.txt";
  Conversation({dir.path(), ""}).keep(turn, kept.outcome, {&kept.stored, transcript, ""});
  kept.transcript = read_text(transcript);
  return kept;
}

TEST(TurnRecordTest, EveryEndingIsKeptShownAndSentAgain) {
  ScratchDir work;
  const std::string victim = (work.path() / "victim2").string();
  std::ofstream(victim) << "x";
  struct Case {
    std::string prompt;
    bool consent;
    ToolEnding ending;
    std::string in_result;  // what the record and the next request hold
    std::string reply;      // the built-in model's closing words
  } cases[] = {
      {"!cmd echo MARK", false, ToolEnding::done, "MARK", "Done with the tool calls above."},
      {"!cmd echo MARK; exit 3", false, ToolEnding::failed, "MARK", "Done with the tool calls above."},
      {"!cmd rm -rf " + victim, false, ToolEnding::declined, "BLOCKED_BY_USER",
       "Not run: you declined `rm -rf " + victim + "`"},
      {"!cmd rm -rf " + victim + "-none", true, ToolEnding::done, "[OK]", "Done with the tool calls above."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    Hooks hooks;
    hooks.consent = [&c](const ConsentRequest&) { return c.consent; };
    const KeptTurn kept = keep_turn(c.prompt, hooks);
    ASSERT_EQ(kept.outcome.tools.size(), 1u);
    const ToolRecord& record = kept.outcome.tools[0];
    EXPECT_EQ(record.tool, "cmd");
    EXPECT_EQ(tool_subject(record.arguments), c.prompt.substr(5));
    EXPECT_EQ(record.ending, c.ending);
    EXPECT_NE(record.result.find(c.in_result), std::string::npos) << record.result;
    EXPECT_EQ(kept.shown, std::vector<std::string>{std::string(ending_name(c.ending))});
    // What the user reads names what was not run; the refusal is only for the model.
    EXPECT_EQ(kept.outcome.reply, c.reply);
    EXPECT_EQ(kept.outcome.reply.find("BLOCKED_BY_USER"), std::string::npos);
    // Stored with the reply, in the transcript, and sent with the next request as a
    // tool round before the reply it led to.
    ASSERT_EQ(kept.stored.messages.size(), 2u);
    EXPECT_EQ(ToolRecord::from_json(kept.stored.messages[1]["tools"][0])->result, record.result);
    EXPECT_NE(kept.transcript.find("<tool>\ncmd " + c.prompt.substr(5)), std::string::npos) << kept.transcript;
    const json sent = engine::request_messages(tree::active_path(kept.stored), engine::DEFAULT_CONTEXT_TOKENS, 0).messages;
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1]["tool_calls"][0]["function"]["name"], "cmd");
    EXPECT_EQ(sent[2]["role"], "tool");
    EXPECT_EQ(sent[2]["tool_call_id"], sent[1]["tool_calls"][0]["id"]);
    EXPECT_NE(sent[2]["content"].get<std::string>().find(c.in_result), std::string::npos);
    EXPECT_EQ(sent[3], make_message("assistant", c.reply));
  }
  EXPECT_TRUE(std::filesystem::exists(victim)) << "the declined command ran";
}

TEST(TurnRecordTest, AStoppedCallIsMarkedAndARunIsTimed) {
  StopSignal stop;
  Hooks hooks;
  hooks.stop = &stop;
  hooks.call_model = [&stop](const std::vector<ChatMessage>&) {
    stop.set();  // Stop pressed while the reply's commands wait to run
    return EngineReply{"!cmd echo never", {}, false};
  };
  const KeptTurn stopped = keep_turn("go", hooks);
  ASSERT_EQ(stopped.outcome.tools.size(), 1u);
  EXPECT_EQ(stopped.outcome.tools[0].ending, ToolEnding::stopped);
  EXPECT_EQ(stopped.outcome.ending, Ending::stopped);

  const KeptTurn slow = keep_turn("!cmd sleep 0.2");
  ASSERT_EQ(slow.outcome.tools.size(), 1u);
  EXPECT_GE(slow.outcome.tools[0].ms, 150);
}

TEST(TurnRecordTest, AHugeOrBrokenResultIsKeptBounded) {
  const std::string huge = std::string(50 << 20, 'x') + "\xFF" + "END";
  const std::string kept = ToolRecord::bounded(huge);
  EXPECT_LE(kept.size(), ToolRecord::RESULT_BOUND + 100);
  EXPECT_TRUE(kept.ends_with("\xFF" "END"));
  EXPECT_NE(kept.find(std::to_string(huge.size() - ToolRecord::RESULT_BOUND) + " bytes left out"), std::string::npos);

  // Stored records that are malformed are left out of requests; the reply still goes.
  ChatMessage reply = make_message("assistant", "after tools");
  reply["tools"] = json::array({json{{"tool", 7}}, "garbage", json{{"tool", "cmd"}, {"result", "ok"}}});
  const json sent = engine::request_messages({make_message("user", "q"), reply}, 100000, 0).messages;
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["tool_calls"].size(), 1u);
  EXPECT_EQ(sent[3]["content"], "after tools");
}

TEST(TurnRecordTest, RequestsHoldTheNewestTurnsThatFitAndNoFailedReply) {
  for (const int pairs : {0, 10, 1000}) {
    SCOPED_TRACE(pairs);
    LoopbackServer server;
    answer_ok(server);
    std::vector<ChatMessage> history = conversation_of(pairs);
    if (pairs > 0) {
      // A turn that failed: kept, but never sent as if the assistant had said it.
      history.push_back(make_message("user", "failed question"));
      ChatMessage failed = make_message("assistant", "[error] Failed to connect");
      failed["failed"] = true;
      history.push_back(failed);
    }
    const long long budget = 8000;
    const Outcome outcome = Conversation::run({served(server, budget), history, "now", "", false, "en"}, {});
    ASSERT_EQ(outcome.ending, Ending::answered) << outcome.reply;
    const json sent = sent_messages(server.requests().at(0));
    std::size_t tokens = 0;
    for (const json& message : sent) tokens += engine::estimate_message_tokens(message);
    EXPECT_LE(static_cast<long long>(tokens), budget);
    EXPECT_EQ(sent.back(), make_message("user", "now"));
    EXPECT_EQ(server.requests()[0].body.find("Failed to connect"), std::string::npos);
    if (pairs == 0) continue;
    EXPECT_EQ(sent[sent.size() - 2], make_message("user", "failed question"));  // the newest kept
    const bool all = pairs == 10;
    // Sent: the system prompt, the history from the first message kept on but the
    // failed reply, and the question.
    EXPECT_EQ(outcome.left_out, history.size() - (sent.size() - 2) - 1);
    EXPECT_EQ(sent[1]["content"].get<std::string>().starts_with(all ? "question 0 " : "question "), true);
    if (!all) EXPECT_GT(outcome.left_out, 1000u);
  }
}

TEST(TurnRecordTest, AContextTooLongAnswerGetsOneRetryAtHalfTheBudget) {
  for (const bool refuses_all : {false, true}) {
    SCOPED_TRACE(refuses_all);
    LoopbackServer server;
    std::size_t first_size = 0;
    server.on([&](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = json::parse(req.body)["messages"].size();
      if (first_size == 0) first_size = size;
      if (refuses_all || size == first_size) {
        res.status = 400;
        res.set_content(R"({"error":{"message":"This model's maximum context length is 4096 tokens",)"
                        R"("code":"context_length_exceeded"}})",
                        "application/json");
        return;
      }
      res.set_content(quindle::testing::sse({R"({"choices":[{"delta":{"content":"fits"}}]})"}), "text/event-stream");
    });
    const Outcome outcome =
        Conversation::run({served(server, 20000), conversation_of(200), "now", "", false, "en"}, {});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);  // one retry, never a loop
    EXPECT_LT(sent_messages(requests[1]).size(), sent_messages(requests[0]).size());
    if (!refuses_all) {
      EXPECT_EQ(outcome.reply, "fits");
      continue;
    }
    EXPECT_EQ(outcome.failure.kind, FailureKind::context_too_long);
    EXPECT_EQ(outcome.failure.detail, "Test model");
    EXPECT_EQ(outcome.failure.status, 10000);
  }
}

TEST(TurnRecordTest, TheEstimateCountsCjkCharactersAsTokens) {
  struct {
    std::string text;
    std::size_t tokens;
  } cases[] = {{"", 0}, {"abcd", 1}, {"abcde", 2}, {"你好世界", 4}, {"Привет", 3}, {"ok 好", 2}};
  for (const auto& c : cases) EXPECT_EQ(engine::estimate_tokens(c.text), c.tokens) << c.text;
}

}  // namespace
