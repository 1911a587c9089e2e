/*
 * Runs agent::run, the loop between a model and its tools, and checks what it sends, what events
 * it emits and what text and log it returns. Most tests queue replies in a ScriptedModel, put its
 * caller() and an EventLog's sink() into the hooks, run one turn and compare the recorded lists.
 * The reasoning test leaves the hooks empty and uses a loopback HTTP server, so real request
 * bodies are compared. The last test calls parse_ask directly. The lambdas from caller() and
 * sink() hold `this`, so model and log must outlive the run that uses them.
 */
#include "core/agent/agent.h"
#include "support/event_names.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace quindle;
using quindle::testing::kind_name;

// A scripted back end: hands out the queued replies and records every message list.
struct ScriptedModel {
  // Taken from the front, one for each model call, so the queue order is the order of the rounds.
  std::deque<EngineReply> replies;
  bool streams = false;  // a streaming back end has shown its text already
  // Holds a full copy of the list for each call: calls[1] shows what the loop appended after the
  // first reply.
  std::vector<std::vector<ChatMessage>> calls;

  // Records the list before looking at the queue, so calls.size() counts calls made after the
  // queue ran dry too. The fallback reply carries no tool call, which lets a loop that asks too
  // often end with a recognisable text. Setting `streams` overrides the streamed flag of every
  // queued reply.
  agent::ModelCaller caller() {
    return [this](const std::vector<ChatMessage>& messages) {
      calls.push_back(messages);
      if (replies.empty()) return EngineReply{"(no more replies)", {}, false};
      EngineReply next = replies.front();
      replies.pop_front();
      next.streamed = streams;
      return next;
    };
  }
};

// Flattens each event to one string, so a test can compare a whole sequence, order included, in
// one check. Kinds without a branch below leave just their name, such as "out_start".
struct EventLog {
  std::vector<std::string> lines;
  EventSink sink() {
    return [this](const Event& e) {
      std::string line = kind_name(e.kind);
      // The readable dump puts a blank after the colon, which is why the tests expect {"path":
      // "x"} and not {"path":"x"}.
      if (e.kind == EventKind::tool_call) line += " " + e.name + " " + jsonutil::dump_readable(e.arguments);
      if (e.kind == EventKind::tool_result) line += " " + e.name + " " + e.text;
      if (e.kind == EventKind::out || e.kind == EventKind::think) line += " " + e.text;
      lines.push_back(line);
    };
  }
};

// Sets nothing but id and type; a test that needs a server fills in the address and model name
// itself.
ModelConfig model_of(const std::string& type) {
  ModelConfig m;
  m.id = type;
  m.type = type;
  return m;
}

// The hooks with an asker: the loop asks nobody unless a test says so, and without a
// consent function every destructive command is refused.
agent::Hooks with_asker(agent::Hooks hooks, AskFn ask) {
  // `hooks` is a copy, so the caller's own options stay without an asker and can be used for
  // another run.
  hooks.ask = std::move(ask);
  return hooks;
}

// An empty id is allowed and stands for a model that gave its call none.
ToolCall call(std::string id, std::string name, json args) { return ToolCall{std::move(id), std::move(name), std::move(args)}; }

// With no context the prompt must go out as "P", without a stray blank line in front; with "X" it
// becomes "X\n\nP". The old message carries two members besides role and content, so a loop that
// rebuilt history from those two would fail the comparison.
TEST(AgentRunTest, ContextGoesBeforePromptWithBlankLine) {
  for (const auto& [context, expect] : std::vector<std::pair<std::string, std::string>>{
           {"", "P"}, {"X", "X\n\nP"}}) {
    ScriptedModel model;
    model.replies.push_back({"ok", {}, false});
    agent::Hooks hooks;
    hooks.call_model = model.caller();
    const std::vector<ChatMessage> history = {json{{"role", "user"}, {"content", "old"}, {"ts", "t"}, {"x", 1}}};
    agent::run({model_of("builtin"), history, "P", context, false, "en"}, hooks);
    ASSERT_EQ(model.calls.size(), 1u);
    ASSERT_EQ(model.calls[0].size(), 2u);
    EXPECT_EQ(model.calls[0][0], history[0]);  // passed on with every member
    EXPECT_EQ(message_content(model.calls[0][1]), expect);
  }
}

TEST(AgentRunTest, NonStreamingFinalReplyIsEmittedOnce) {
  ScriptedModel model;
  model.replies.push_back({"hello", {}, false});
  EventLog events;
  agent::Hooks options;
  options.call_model = model.caller();
  options.on_event = events.sink();
  const auto result = agent::run({model_of("external"), {}, "p", "", true, "en"}, options);
  EXPECT_EQ(result.text, "hello");
  EXPECT_EQ(events.lines, (std::vector<std::string>{"out_start", "out hello", "out_end"}));

  // A streaming model has shown its text already: the loop adds no output events.
  ScriptedModel streamed;
  // Has to be set before the run: the caller reads it when it hands out a reply.
  streamed.streams = true;
  streamed.replies.push_back({"hello", {}, false});
  EventLog quiet;
  // Both hooks are replaced, so the second run adds nothing to the first run's model or event log.
  options.call_model = streamed.caller();
  options.on_event = quiet.sink();
  EXPECT_EQ(agent::run({model_of("openai"), {}, "p", "", true, "en"}, options).text, "hello");
  EXPECT_TRUE(quiet.lines.empty());
}

// One reply asks for two tools, both unknown, so the results are fixed texts and nothing is
// executed. Each call is followed by its own result before the next call starts. The model counts
// as streaming, so "final" adds no output lines to the events.
TEST(AgentRunTest, NativeToolCallRoundAppendsWireRecordsAndResults) {
  ScriptedModel model;
  model.streams = true;
  model.replies.push_back({"", {call("c1", "delete_file", json{{"path", "x"}}), call("", "nope", json::object())}, false});
  model.replies.push_back({"final", {}, false});
  EventLog events;
  agent::Hooks options;
  options.call_model = model.caller();
  options.on_event = events.sink();
  const auto result = agent::run({model_of("openai"), {}, "p", "", true, "en"}, options);
  EXPECT_EQ(result.text, "final");
  // One pair of tool name and result for each call, in the order the model asked.
  ASSERT_EQ(result.log.size(), 2u);
  EXPECT_EQ(result.log[0], (std::pair<std::string, std::string>{"delete_file", "ERR: unknown tool delete_file"}));
  EXPECT_EQ(events.lines, (std::vector<std::string>{
                              "tool_call delete_file {\"path\": \"x\"}",
                              "tool_result delete_file ERR: unknown tool delete_file",
                              "tool_call nope {}",
                              "tool_result nope ERR: unknown tool nope",
                          }));
  const auto& second = model.calls.at(1);
  // The prompt, one assistant message holding both calls, and one tool message for each call.
  ASSERT_EQ(second.size(), 4u);
  // The arguments travel as a string of JSON text, not as an object, and the missing id is passed
  // on as "" in both the call and its answer.
  EXPECT_EQ(second[1], json::parse(R"({"role":"assistant","content":"","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"delete_file","arguments":"{\"path\": \"x\"}"}},
      {"id":"","type":"function","function":{"name":"nope","arguments":"{}"}}]})"));
  EXPECT_EQ(second[2], json::parse(R"({"role":"tool","content":"ERR: unknown tool delete_file","tool_call_id":"c1"})"));
  EXPECT_EQ(second[3], json::parse(R"({"role":"tool","content":"ERR: unknown tool nope","tool_call_id":""})"));
}

// The fifth member of the request, false here, turns agent mode off. A single model call and an
// empty log show that the command was neither run nor answered.
TEST(AgentRunTest, ToolCallsOutsideAgentModeAreIgnored) {
  ScriptedModel model;
  model.streams = true;
  model.replies.push_back({"just text", {call("c1", "run_cmd", json{{"command", "touch x"}})}, false});
  agent::Hooks options;
  options.call_model = model.caller();
  const auto result = agent::run({model_of("openai"), {}, "p", "", false, "en"}, options);
  EXPECT_EQ(result.text, "just text");
  EXPECT_TRUE(result.log.empty());
  EXPECT_EQ(model.calls.size(), 1u);
}

// Ten replies are queued but eight are used, so it is the round limit that ends the run and not an
// empty queue. None of these replies has any text, which leaves "" to return.
TEST(AgentRunTest, RoundLimitReturnsRememberedTextWithoutOutput) {
  ScriptedModel model;
  for (int i = 0; i < 10; ++i) model.replies.push_back({"", {call("", "t" + std::to_string(i), json::object())}, false});
  EventLog events;
  agent::Hooks options;
  options.call_model = model.caller();
  options.on_event = events.sink();
  const auto result = agent::run({model_of("builtin"), {}, "p", "", true, "en"}, options);
  EXPECT_EQ(model.calls.size(), 8u);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.log.size(), 8u);
  for (const auto& line : events.lines) EXPECT_FALSE(line.starts_with("out"));

  // Ask rounds up to the limit: the last rest text is returned.
  ScriptedModel asking;
  // Questions count as rounds too. The replies carry "note 0" to "note 7", each followed by a
  // question that gets "x"; after the eighth the limit is reached and "note 7" is the text kept. A
  // ninth call would have returned "(no more replies)".
  for (int i = 0; i < 8; ++i) asking.replies.push_back({"note " + std::to_string(i) + "\n!ask Again?", {}, false});
  options.call_model = asking.caller();
  const AskFn answer_x = [](const std::string&, const std::vector<std::string>&, const std::string&) { return "x"; };
  EXPECT_EQ(agent::run({model_of("builtin"), {}, "p", "", true, "en"}, with_asker(options, answer_x)).text, "note 7");
}

// Two tool rounds run first, then a reply whose third member is true. Its partial text is returned
// as it stands, and the two logged actions are kept. The four events are a call and a result for
// each round; the streamed text adds none.
TEST(AgentRunTest, StoppedReplyReturnsAtOnceKeepingEarlierActions) {
  ScriptedModel model;
  model.streams = true;
  model.replies.push_back({"", {call("a", "first", json::object())}, false});
  model.replies.push_back({"", {call("b", "second", json::object())}, false});
  model.replies.push_back({"partial⏹", {}, true});
  EventLog events;
  agent::Hooks options;
  options.call_model = model.caller();
  options.on_event = events.sink();
  const auto result = agent::run({model_of("openai"), {}, "p", "", true, "en"}, options);
  EXPECT_EQ(result.text, "partial⏹");
  EXPECT_EQ(result.log.size(), 2u);
  EXPECT_EQ(events.lines.size(), 4u);
}

// Agent mode is off here, and the question is still asked. The text before the block, "Sure.",
// reaches the asker as the note, next to the question and its options.
TEST(AgentRunTest, AskRoundCallsAskerAndAppendsAnswer) {
  ScriptedModel model;
  model.replies.push_back({"Sure.\n!ask\nq: Which?\nopt: A\nopt: B", {}, false});
  model.replies.push_back({"picked", {}, false});
  EventLog events;
  std::vector<std::string> asked;
  agent::Hooks options;
  options.call_model = model.caller();
  options.on_event = events.sink();
  const AskFn asker = [&](const std::string& q, const std::vector<std::string>& opts, const std::string& note) {
    asked = {q, opts.at(0), opts.at(1), note};
    return std::string("A");
  };
  const auto result = agent::run({model_of("builtin"), {}, "p", "", false, "en"}, with_asker(options, asker));
  EXPECT_EQ(asked, (std::vector<std::string>{"Which?", "A", "B", "Sure."}));
  EXPECT_EQ(result.text, "picked");
  EXPECT_TRUE(result.log.empty());
  const auto& second = model.calls.at(1);
  // The answer comes back as a user message with a fixed prefix, and the event log shows the same
  // text as the result of ask_user.
  EXPECT_EQ(second.back(), make_message("user", "[用户回答] A"));
  EXPECT_EQ(second.size(), 2u);  // no assistant message for the question
  // The question is shown as a tool call, though it leaves no entry in result.log.
  EXPECT_EQ(events.lines.at(0), "tool_call ask_user {\"question\": \"Which?\", \"options\": [\"A\", \"B\"]}");
  EXPECT_EQ(events.lines.at(1), "tool_result ask_user [用户回答] A");

  // Without an asker the block is dropped and the rest is the reply.
  ScriptedModel quiet;
  // The same reply as above, so the missing asker is the one difference.
  quiet.replies.push_back({"Sure.\n!ask\nq: Which?\nopt: A\nopt: B", {}, false});
  agent::Hooks plain;
  plain.call_model = quiet.caller();
  EXPECT_EQ(agent::run({model_of("builtin"), {}, "p", "", false, "en"}, plain).text, "Sure.");
}

// A chat-completions server on loopback that asks for the calculator with the given
// first answer and, like the reasoning servers that demand it, answers 400 to a tool
// round whose assistant message lacks the reasoning_content it sent.
TEST(AgentRunTest, ReasoningGoesBackOnToolRoundsOnlyWhereTheServerWantsIt) {
  // Sent without a blank after the colon in the arguments, while the expected record below has
  // one: the loop parses the arguments and writes them anew.
  const std::string tool_call =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"calc","arguments":"{\"expression\":\"1+1\"}"}}]}}]})";
  const std::string wire_call =
      R"({"id":"c1","type":"function","function":{"name":"calc","arguments":"{\"expression\": \"1+1\"}"}})";
  // With send_reasoning unset, members the server sent apart from the content go back and think
  // tags do not; true and false override that either way.
  struct Case {
    const char* name;
    std::vector<std::string> reasoning_chunks;  // before the tool call
    std::optional<bool> send_reasoning;
    std::string assistant;  // the tool round's assistant message in the second request
    std::string text;       // the turn's reply
  } cases[] = {
      {"reasoning_content is sent back whole",
       {R"({"choices":[{"delta":{"reasoning_content":"Add "}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"them \u00e9"}}]})"},
       std::nullopt,
       R"({"role":"assistant","content":"","reasoning_content":"Add them \u00e9","tool_calls":[)" + wire_call + "]}",
       "two"},
      {"turned off, the strict server refuses the round",
       {R"({"choices":[{"delta":{"reasoning_content":"Add them"}}]})"},
       false,
       R"({"role":"assistant","content":"","tool_calls":[)" + wire_call + "]}",
       "failure 400"},
      {"no reasoning: the message is as without it",
       {},
       std::nullopt,
       R"({"role":"assistant","content":"","tool_calls":[)" + wire_call + "]}",
       "two"},
      {"the reasoning member goes back under its own name",
       {R"({"choices":[{"delta":{"reasoning":"Add"}}]})"},
       std::nullopt,
       R"({"role":"assistant","content":"","reasoning":"Add","tool_calls":[)" + wire_call + "]}",
       "two"},
      {"think tags stay out by default",
       {R"({"choices":[{"delta":{"content":"<think>Add</think>"}}]})"},
       std::nullopt,
       R"({"role":"assistant","content":"","tool_calls":[)" + wire_call + "]}",
       "two"},
      {"think tags go back when turned on",
       {R"({"choices":[{"delta":{"content":"<think>Add</think>"}}]})"},
       true,
       R"({"role":"assistant","content":"","reasoning_content":"Add","tool_calls":[)" + wire_call + "]}",
       "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quindle::testing::LoopbackServer server;
    // Links the two requests of a case: the first sets it if reasoning_content was sent, the
    // second reads it to decide on the 400. Reasoning under another name or in think tags leaves
    // it false, so those cases are never refused.
    bool sent_reasoning_content = false;
    server.on([&](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body);
      const json& last = body["messages"].back();
      // The first request ends with the user's prompt and the second with the tool result, so the
      // last role tells the rounds apart.
      if (last["role"] != "tool") {
        std::vector<std::string> chunks = c.reasoning_chunks;
        for (const auto& chunk : chunks) sent_reasoning_content |= chunk.find("reasoning_content") != std::string::npos;
        chunks.push_back(tool_call);
        chunks.push_back(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
        res.set_content(quindle::testing::sse(chunks) + "data: [DONE]\n\n", "text/event-stream");
        return;
      }
      // There is one tool call, hence one tool message, and the assistant message that asked for
      // it stands just before.
      const json& assistant = body["messages"][body["messages"].size() - 2];
      if (sent_reasoning_content && !assistant.contains("reasoning_content")) {
        res.status = 400;
        res.set_content(R"({"error":{"message":"Missing reasoning_content in the assistant message"}})",
                        "application/json");
        return;
      }
      res.set_content(quindle::testing::sse({R"({"choices":[{"delta":{"content":"two"}}]})"}) + "data: [DONE]\n\n",
                      "text/event-stream");
    });
    ModelConfig model = model_of("openai");
    model.base_url = server.url() + "/v1";
    model.model = "m";
    model.send_reasoning = c.send_reasoning;
    // With no call_model in the hooks the run goes to the server through base_url.
    const auto result = agent::run({model, {}, "1+1?", "", true, "en"}, agent::Hooks{});
    EXPECT_EQ(result.failure ? "failure " + std::to_string(result.failure.status) : result.text, c.text);
    const auto requests = server.requests();
    // Holds for the refused case as well: the 400 ends the turn and is not tried again.
    ASSERT_EQ(requests.size(), 2u);
    const json second = json::parse(requests[1].body);
    // Compared as text: the members' order is what goes on the wire.
    EXPECT_EQ(second["messages"][2].dump(), json::parse(c.assistant).dump());
  }
}

// Pins how parse_ask splits a reply into question, options and the remaining text. Later blocks
// add their options but replace the question: A? with 1, then B? with 2, gives B? with 1 and 2.
TEST(ParseAskTest, Grammar) {
  struct Case {
    const char* name;
    std::string text;
    // An unset question differs from an empty one: without any question line the options are
    // thrown away, while an empty line or a bare "q:" gives "" and keeps them.
    std::optional<std::string> question;
    std::vector<std::string> options;
    // Lines outside a block stay as they were, a carriage return included, whereas question and
    // option texts are trimmed, even of the wide blank U+3000.
    std::string rest;
  } cases[] = {
      {"question on the open line", "!ask Which one?\nopt: A", "Which one?", {"A"}, ""},
      {"empty line sets empty question", "!ask\n\nopt: A", "", {"A"}, ""},
      {"options without question are dropped", "x\n!ask\nopt: A\nopt: B", std::nullopt, {}, "x"},
      {"first plain line is the question", "!ask\nPick one\nopt: 1\n\nafter", "Pick one", {"1"}, "after"},
      {"directive closes block and stays", "!ask\nq: Go?\n!cmd dir\ntail", "Go?", {}, "!cmd dir\ntail"},
      {"upper-case Q is not a question line", "!ask\nQ: x\nopt: 1", "Q: x", {"1"}, ""},
      {"q: replaces, even empty", "!ask First\nq:", "", {}, ""},
      {"blocks accumulate options", "!ask A?\nopt: 1\n\n!ask B?\nopt: 2", "B?", {"1", "2"}, ""},
      {"carriage return stays in rest", "a\r\n!ask \u3000Q\u3000\nopt:  o ", "Q", {"o"}, "a\r"},
      {"!asking is not a block", "!asking\nq: no", std::nullopt, {}, "!asking\nq: no"},
      {"no block", "plain\ntext", std::nullopt, {}, "plain\ntext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = agent::parse_ask(c.text);
    EXPECT_EQ(block.question, c.question);
    EXPECT_EQ(block.options, c.options);
    EXPECT_EQ(block.rest, c.rest);
  }
}

}  // namespace
