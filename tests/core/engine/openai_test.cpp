/*
 * Runs the OpenAI chat client end to end against a loopback server, for streamed and for whole
 * replies. A test scripts the answer as body lines or as Steps that may send, hang or drop, calls
 * openai_stream_reply or openai_reply, and compares the events the Recorder collected and the
 * returned EngineReply: text, tool calls, failure and stopped flag. The stop tests set a
 * StopSignal, from a second thread or from inside an event, and some also close the response
 * through a ResponseHolder to wake a blocked read. UsageTest adds a second server that receives
 * the credit reports.
 */
#include "core/engine/openai.h"
#include "support/event_names.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

namespace {

using namespace quindle;
using namespace quindle::testing;
using namespace std::chrono_literals;
using engine::ClientLimits;
using engine::openai_reply;
using engine::openai_stream_reply;

using Strings = std::vector<std::string>;

// Events as "kind" or, for pieces, "kind:text".
class Recorder {
 public:
  // The sink keeps a pointer to this Recorder, so the Recorder has to outlive the call the sink is
  // passed to.
  EventSink sink() {
    return [this](const Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.kind == EventKind::think || e.kind == EventKind::out ? kind_name(e.kind) + ":" + e.text : kind_name(e.kind));
      // Runs inside the sink, on the thread that delivers the event, so a stop set here takes
      // effect before the next event. The lock is still held: a callback that called events()
      // would lock the same mutex twice.
      if (on_event) on_event(e);
    };
  }
  Strings events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Has to be set before the stream starts, as the sink reads it without any other agreement
  // between threads. Left empty, events are only recorded.
  std::function<void(const Event&)> on_event;

 private:
  std::mutex mutex_;
  Strings events_;
};

// A reply's text, or its failure's detail: the client words no failure itself.
std::string outcome_of(const EngineReply& reply) {
  // When there is a failure the text is not shown, so tests that also care about the kept text
  // look at reply.text directly.
  return reply.failure ? "failure: " + reply.failure.detail : reply.text;
}

// One string per call, "id|name|arguments". The arguments are dumped from parsed JSON, so spaces
// in the streamed text disappear, and a call without an id starts with a bar.
Strings calls_of(const EngineReply& reply) {
  Strings out;
  for (const auto& c : reply.tool_calls) out.push_back(c.id + "|" + c.name + "|" + c.arguments.dump());
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class OpenAiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With these set, each turn that carries a usage record would also send a credit report.
    for (const char* name : {"HARNEL_CREDITS_TOKEN", "HARNEL_CREDITS_ENDPOINT"}) ::unsetenv(name);
    model.type = model.backend = "openai";
    // The two extra slashes make the tests that keep this address depend on trimming: the request
    // must go to /v1/chat/completions.
    model.base_url = server.url() + "/v1//";
    model.model = "m1";
  }

  // Serves every request with the given body lines, streamed one chunk per line.
  void serve_lines(const Strings& lines) {
    // Ends each line with a single line break. Unless the list holds an empty string there is no
    // blank line between events, so these tests also need a complete JSON payload to count without
    // one.
    std::vector<Step> steps;
    for (const auto& l : lines) steps.push_back(send(l + "\n"));
    serve(steps);
  }
  void serve(std::vector<Step> steps, int status = 200) {
    // Steps and status are captured by value because the handler runs after this method has
    // returned. A later call replaces the handler, which lets loops serve one case after another.
    server.on([this, steps, status](const httplib::Request&, httplib::Response& res) { play(server, res, steps, status); });
  }

  EngineReply stream(bool agent_mode = false, const std::string& lang = "en", StopSignal* stop = nullptr,
                     ResponseHolder* holder = nullptr) {
    // Events go to the fixture's own recorder, which keeps adding over several calls. Loops that
    // compare events per case use a local Recorder instead.
    return openai_stream_reply(model, messages, agent_mode, lang, recorder.sink(), stop, holder, limits);
  }

  LoopbackServer server;
  ModelConfig model;
  std::vector<ChatMessage> messages{make_message("user", "hi")};
  // Short pauses keep the cases with three attempts fast. Tests about waiting set timeout or
  // retry_pause themselves.
  ClientLimits limits{5.0, 3, 0.05, 5.0};
  Recorder recorder;
};

TEST(SysPromptTest, PromptsAreTheFixedLines) {
  const Strings zh = {
      "你是 Quindle 的 AI 助手。请用简体中文和用户自然地交流。当你需要运行命令或处理文件时，使用提供的工具来完成，并如实说明工具的真实结果，不要编造任何内容。",
      "如果不确定用户想要什么，可以主动向用户提问来灵活调整策略。用下面的格式发起提问（最多 4 个选项，用户也可以自己输入答案）：",
      "!ask", "q: 你更想用哪种方案？", "opt: 方案A（快速）", "opt: 方案B（稳妥）", "opt: 方案C（省成本）"};
  // The literal is split after the dash because a hex escape takes in all hex digits that follow,
  // and the "d" of "do" is one.
  const Strings en = {
      "You are the AI assistant of Quindle. Talk with the user naturally. When you need to run commands or handle files, "
      "use the provided tools and report their real results honestly\xE2\x80\x94" "do not make anything up.",
      "If you are unsure what the user wants, you may ask the user a question to adjust your strategy. Use this format "
      "(up to 4 options; the user can also type their own answer):",
      "!ask", "q: Which approach do you prefer?", "opt: Option A (fast)", "opt: Option B (safe)", "opt: Option C (cheap)"};
  // Puts a line break between the lines and none at the end, so a trailing one in a prompt would
  // fail the comparison.
  auto join = [](const Strings& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  };
  EXPECT_EQ(engine::SYS_PROMPT.at("zh"), join(zh));
  EXPECT_EQ(engine::SYS_PROMPT.at("en"), join(en));
  EXPECT_EQ(engine::SYS_PROMPT.size(), 2u);
  EXPECT_EQ(engine::system_prompt("en"), join(en));
  // A language without a prompt of its own gets the Chinese one. The stop tail behaves
  // differently: there "fr" gets the English words.
  EXPECT_EQ(engine::system_prompt("fr"), join(zh));
}

// Compares the body as text, so the order of members, the missing spaces and the escapes all
// count. A change of order or a new member fails here even if a server would read it the same way.
TEST_F(OpenAiTest, StreamingRequestIsExactlyAsPrescribed) {
  serve_lines({"data: [DONE]"});
  ::setenv("QUINDLE_TEST_OPENAI_KEY", "sk-test", 1);
  model.api_key_env = "QUINDLE_TEST_OPENAI_KEY";
  // Members are expected in the order in which they are added here: role, content, then the rest.
  ChatMessage tool_round = json::object();
  tool_round["role"] = "assistant";
  tool_round["content"] = "";
  // The arguments are a string that contains JSON. It must leave with its inner space intact,
  // which shows that it is not parsed and written anew.
  tool_round["tool_calls"] = json::array({json::parse(
      R"({"id":"c1","type":"function","function":{"name":"calc","arguments":"{\"expression\": \"1+1\"}"}})")});
  ChatMessage tool_msg = json::object();
  tool_msg["role"] = "tool";
  tool_msg["content"] = "2";
  tool_msg["tool_call_id"] = "c1";
  tool_msg["extra"] = 5;  // every member goes out unchanged
  messages = {make_message("user", "中文 café 😀"), tool_round, tool_msg};

  stream(/*agent_mode=*/true, "en");
  ::unsetenv("QUINDLE_TEST_OPENAI_KEY");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");

  const std::string prompt = json(engine::SYS_PROMPT.at("en")).dump(-1, ' ', true);
  const std::string expected =
      R"({"model":"m1","messages":[{"role":"system","content":)" + prompt +
      R"(},{"role":"user","content":"\u4e2d\u6587 caf\u00e9 \ud83d\ude00"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"calc","arguments":"{\"expression\": \"1+1\"}"}}]},)"
      R"({"role":"tool","content":"2","tool_call_id":"c1","extra":5}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"tools":[)"
      R"({"type":"function","function":{"name":"run_cmd","description":"Run a Windows CMD command","parameters":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"]}}},)"
      R"({"type":"function","function":{"name":"run_powershell","description":"Run a PowerShell script","parameters":{"type":"object","properties":{"script":{"type":"string"}},"required":["script"]}}},)"
      R"({"type":"function","function":{"name":"write_file","description":"Write text content to a file path","parameters":{"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]}}},)"
      R"({"type":"function","function":{"name":"read_file","description":"Read a file path","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}},)"
      R"({"type":"function","function":{"name":"list_dir","description":"List a directory","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}},)"
      R"({"type":"function","function":{"name":"calc","description":"Evaluate a math expression","parameters":{"type":"object","properties":{"expression":{"type":"string"}},"required":["expression"]}}}],)"
      R"("tool_choice":"auto"})";
  EXPECT_EQ(req.body, expected);
  // The cast is needed because char may be signed; a byte above 0x7F would then be negative and
  // pass the comparison.
  EXPECT_TRUE(std::all_of(req.body.begin(), req.body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

// Without agent mode the tools and tool_choice members are absent, not empty. An empty model name
// is still sent, as "".
TEST_F(OpenAiTest, RequestVariesWithModeLanguageAndKey) {
  serve_lines({"data: [DONE]"});
  model.model.clear();
  stream(/*agent_mode=*/false, "fr");
  model.api_key = "sk-direct";
  // No version segment is added for the user: with a bare host the path is just /chat/completions.
  model.base_url = server.url();
  stream(false, "zh");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string zh_prompt = json(engine::SYS_PROMPT.at("zh")).dump(-1, ' ', true);
  EXPECT_EQ(requests[0].body, R"({"model":"","messages":[{"role":"system","content":)" + zh_prompt +
                                  R"(},{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[1].path, "/chat/completions");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-direct");
}

// An address of slashes alone is empty after trimming. The call then fails as a configuration
// error before a connection or an event, whether streamed or not.
TEST_F(OpenAiTest, NoAddressSendsNothing) {
  for (const std::string url : {"", "/", "///"}) {
    SCOPED_TRACE(url);
    model.base_url = url;
    const EngineReply r = stream();
    EXPECT_EQ(outcome_of(r), "failure: no base_url");
    EXPECT_EQ(r.failure.kind, FailureKind::config);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(outcome_of(openai_reply(model, messages, false, "en", limits)), "failure: no base_url");
  }
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_TRUE(server.requests().empty());
}

// `lines` are sent one by one, `events` is the complete expected list in the Recorder's form, and
// `calls` are written as calls_of writes them.
struct SequenceCase {
  std::string name;
  Strings lines;
  Strings events;
  std::string text;
  Strings calls;
};

// The two fragments of index 0 are cut inside a word: {"comm and and": "dir"} join to {"command":
// "dir"}. The second has no id and repeats the name, so arguments must be appended while the name
// is replaced, or it would become run_cmdrun_cmd.
const char* kCall0a = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"run_cmd","arguments":"{\"comm"}}]}}]})";
const char* kCall0b = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"run_cmd","arguments":"and\": \"dir\"}"}}]}}]})";
// A complete call in one fragment. Sent ahead of index 0 it must still come second in the result,
// because calls are ordered by index and not by arrival.
const char* kCall1 = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"calc","arguments":"{\"expression\":\"1+2\"}"}}]}}]})";

// In the row of mixed fragments, the call at index 0 has its name replaced by "b", and a later
// empty id or name changes nothing. A fragment without an index goes to 0. The calls at index 2
// and 3 have no id and get call_1 and call_2, after their place in the result and not their index.
// Arguments that are broken JSON, or JSON but not an object, become {}.
std::vector<SequenceCase> sequence_cases() {
  // A data line needs the exact lower-case "data:" at its very start, while the space after it is
  // optional and a carriage return at the end is dropped. Payloads that are not JSON are passed
  // over, and whatever follows [DONE] is ignored. The reasoning section closes before output
  // opens, even when one chunk carries both, and a reply of tool calls alone opens no output
  // section.
  return {
      {"output only",
       {R"(data: {"choices":[{"delta":{"content":"Hel"}}]})", "", R"(data: {"choices":[{"delta":{"content":"lo"}}]})",
        "", "data: [DONE]"},
       {"out_start", "out:Hel", "out:lo", "out_end"},
       "Hello",
       {}},
      {"reasoning then output",
       {R"(data: {"choices":[{"delta":{"reasoning_content":"th"}}]})", R"(data: {"choices":[{"delta":{"reasoning":"ink"}}]})",
        R"(data: {"choices":[{"delta":{"reasoning_content":"","content":"A"}}]})",
        R"(data: {"choices":[{"delta":{"content":"B"},"finish_reason":"stop"}]})", "data: [DONE]"},
       {"think_start", "think:th", "think:ink", "think_end", "out_start", "out:A", "out:B", "out_end"},
       "AB",
       {}},
      {"reasoning and output in one chunk",
       {R"(data: {"choices":[{"delta":{"reasoning_content":"r","content":"o"}}]})"},
       {"think_start", "think:r", "think_end", "out_start", "out:o", "out_end"},
       "o",
       {}},
      {"reasoning then tool calls, finish reason tool_calls",
       {R"(data: {"choices":[{"delta":{"reasoning_content":"plan"}}]})", kCall0a, kCall0b,
        R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", R"(data: {"choices":[{"delta":{}}]})",
        "data: [DONE]"},
       {"think_start", "think:plan", "think_end"},
       "",
       {R"(call_a|run_cmd|{"command":"dir"})"}},
      {"reasoning then tool calls, other finish reason",
       {R"(data: {"choices":[{"delta":{"reasoning_content":"plan"}}]})", kCall0a, kCall0b,
        R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"},
       {"think_start", "think:plan", "think_end"},
       "",
       {R"(call_a|run_cmd|{"command":"dir"})"}},
      {"fragments of index 1 before index 0", {kCall1, kCall0a, kCall0b, "data: [DONE]"}, {}, "",
       {R"(call_a|run_cmd|{"command":"dir"})", R"(call_b|calc|{"expression":"1+2"})"}},
      {"tool call fragments: last name wins, empty and bad arguments give {}",
       {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"a"}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"b","arguments":""}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":""}},{"index":2,"function":{"name":"c","arguments":"{oops"}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"d","arguments":"[1,2]"}}]}}]})"},
       {},
       "",
       {"x|b|{}", "call_1|c|{}", "call_2|d|{}"}},
      {"lines that are not data lines are skipped",
       {"event: message", ": keep-alive", "id: 7", "", " data: {\"choices\":[{\"delta\":{\"content\":\"no\"}}]}",
        "DATA: {\"choices\":[{\"delta\":{\"content\":\"no\"}}]}", "data: {not json", "data:",
        "data:{\"choices\":[{\"delta\":{\"content\":\"yes\"}}]}\r", "data:[DONE]",
        R"(data: {"choices":[{"delta":{"content":"after the end"}}]})"},
       {"out_start", "out:yes", "out_end"},
       "yes",
       {}},
      {"chunks without choices only",
       {R"(data: {"id":"x"})", R"(data: {"choices":[]})", R"(data: {"choices":null,"usage":null})"},
       {},
       "",
       {}},
      {"a single JSON object instead of a stream",
       {R"({"choices":[{"message":{"content":"whole"}}]})"},
       {"out_start", "out:whole", "out_end"},
       "whole",
       {}},
      {"invalid UTF-8 is replaced, not fatal",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}", "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
       {"out_start", "out:a\xEF\xBF\xBD", "out:b", "out_end"},
       "a\xEF\xBF\xBD" "b",
       {}},
  };
}

TEST_F(OpenAiTest, EventSequences) {
  for (const auto& c : sequence_cases()) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so the events of the case before do not mix in.
    Recorder local;
    serve_lines(c.lines);
    const EngineReply r = openai_stream_reply(model, messages, true, "en", local.sink(), nullptr, nullptr, limits);
    EXPECT_EQ(local.events(), c.events);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(calls_of(r), c.calls);
    EXPECT_FALSE(r.stopped);
  }
}

// Agent mode decides whether tools are offered in the request, not whether streamed calls are
// returned. The whole reply differs: there, calls outside agent mode are dropped.
TEST_F(OpenAiTest, ToolCallsAreReturnedOutsideAgentModeToo) {
  serve_lines({kCall0a, kCall0b});
  EXPECT_EQ(calls_of(stream(/*agent_mode=*/false)), Strings{R"(call_a|run_cmd|{"command":"dir"})"});
}

// For bodies that need exact bytes, another content type or extra headers. `text` is in the form
// of outcome_of, so it can also hold a failure. The members with defaults come last so that rows
// may leave them out.
struct VariantCase {
  std::string name;
  std::string body;
  Strings events;
  std::string text;
  Strings calls = {};
  std::string content_type = "text/event-stream";
  httplib::Headers headers = {};
};

std::string content_chunk(const std::string& escaped) {
  return R"({"choices":[{"delta":{"content":")" + escaped + R"("}}]})";
}

std::vector<VariantCase> variant_cases() {
  // Contains zero bytes, so the length is passed along; without it the string would end at the
  // first one.
  const std::string gzipped(
      "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\x4B\x49\x2C\x49\xB4\x52\xA8\x56\x4A\xCE\xC8\xCF\x4C\x4E\x2D\x56\xB2"
      "\x8A\xAE\x56\x4A\x49\xCD\x29\x49\x54\xB2\x02\x0A\xE6\xE7\x95\xA4\xE6\x95\x28\x59\x29\x15\x17\x96\xA6\xA6\x56"
      "\xA5\xA6\x28\xD5\xD6\xC6\xD6\x72\x71\xA5\x80\x75\x45\xBB\xF8\xFB\xB9\xC6\x72\x71\x01\x00\x8F\xE4\xE7\x69\x44"
      "\x00\x00\x00",
      84);
  return {
      {"error object after some text",
       sse({content_chunk("Hi"), R"({"error":{"message":"Quota exceeded","code":429}})"}),
       {"out_start", "out:Hi"},
       "failure: Quota exceeded"},
      {"error event", "event: error\ndata: {\"message\":\"Overloaded\"}\n\n",
       {}, "failure: Overloaded"},
      {"error event in plain text", "event: error\ndata: rate limited\ndata: try later\n\n",
       {}, "failure: rate limited\ntry later"},
      {"whole completion although streaming was asked",
       R"({"choices":[{"message":{"role":"assistant","reasoning_content":"why","content":"because",)"
       R"("tool_calls":[{"type":"function","function":{"name":"calc","arguments":"{\"expression\":\"2\"}"}},)"
       R"({"type":"function","function":{"name":"list_dir","arguments":{"path":"."}}}]},"finish_reason":"tool_calls"}]})",
       {"think_start", "think:why", "think_end", "out_start", "out:because", "out_end"},
       "because",
       {R"(call_0|calc|{"expression":"2"})", R"(call_1|list_dir|{"path":"."})"},
       "application/json"},
      {"web page instead of a stream", "<!doctype html><html><body>Chat UI</body></html>",
       {},
       "failure: the server answered with text/html instead of an event stream; check that base_url is the address of "
       "the API (it often ends in /v1)",
       {},
       "text/html; charset=utf-8"},
      {"surrogate halves in separate chunks, and lone ones",
       sse({content_chunk("a\\ud83d"), content_chunk("\\ude80b"), content_chunk("lone \\uD83D!"),
            content_chunk("\\udc00 low first"), content_chunk("end\\ud83d")}),
       {"out_start", "out:a", "out:\xF0\x9F\x9A\x80" "b", "out:lone \xEF\xBF\xBD!", "out:\xEF\xBF\xBD low first",
        "out:end", "out:\xEF\xBF\xBD", "out_end"},
       "a\xF0\x9F\x9A\x80" "blone \xEF\xBF\xBD!\xEF\xBF\xBD low firstend\xEF\xBF\xBD"},
      {"compressed body", gzipped, {"out_start", "out:squeezed", "out_end"}, "squeezed", {}, "text/event-stream",
       {{"Content-Encoding", "gzip"}}},
      {"carriage returns end lines",
       "data: " + content_chunk("A") + "\r\rdata: " + content_chunk("B") + "\r\n\r\ndata: [DONE]\r",
       {"out_start", "out:A", "out:B", "out_end"}, "AB"},
      {"one event over several data lines",
       "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"joined\"}}]}\n\ndata: " + content_chunk("!") + "\n\n",
       {"out_start", "out:joined", "out:!", "out_end"}, "joined!"},
      {"tool calls without index: a new id is a new call, arguments may be an object",
       sse({R"({"choices":[{"delta":{"tool_calls":[{"id":"call_a","function":{"name":"calc","arguments":"{\"expr"}}]}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"ession\":\"1\"}"}}]}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"id":"call_b","function":{"name":"list_dir","arguments":{"path":"/"}}}]}}]})"}),
       {}, "", {R"(call_a|calc|{"expression":"1"})", R"(call_b|list_dir|{"path":"/"})"}},
      {"think tags split across chunks",
       sse({content_chunk("<thi"), content_chunk("nk>\\nplan"), content_chunk("ning</th"), content_chunk("ink>\\n\\nAnswer")}),
       {"think_start", "think:plan", "think:ning", "think_end", "out_start", "out:Answer", "out_end"}, "Answer"},
      {"empty think tags", sse({content_chunk("<think>\\n\\n</think>\\n\\n"), content_chunk("Hi")}),
       {"out_start", "out:Hi", "out_end"}, "Hi"},
      {"a tag that only looks like one", sse({content_chunk("<thinking"), content_chunk(" aloud>")}),
       {"out_start", "out:<thinking", "out: aloud>", "out_end"}, "<thinking aloud>"},
  };
}

TEST_F(OpenAiTest, ServerVariants) {
  for (const auto& c : variant_cases()) {
    SCOPED_TRACE(c.name);
    server.on([&](const httplib::Request&, httplib::Response& res) {
      for (const auto& [name, value] : c.headers) res.set_header(name, value);
      // The body goes out in one step, so the splits under test are those between chunks and
      // lines, not between writes.
      play(server, res, {send(c.body)}, 200, c.content_type);
    });
    Recorder local;
    const EngineReply r = openai_stream_reply(model, messages, true, "en", local.sink(), nullptr, nullptr, limits);
    // After a failure the list simply stops: in the first row "out:Hi" is not followed by
    // "out_end".
    EXPECT_EQ(local.events(), c.events);
    EXPECT_EQ(outcome_of(r), c.text);
    EXPECT_EQ(calls_of(r), c.calls);
  }
  // Every request offers compressed answers.
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Accept-Encoding").empty());
}

// Too much nesting must cost one line, not the turn, so the chunk after it still arrives. In the
// second row the content "lost" goes too, as the line is rejected as a whole. When the nesting is
// inside a string the line itself parses, the call is kept, and just its arguments fall back to
// {}.
TEST_F(OpenAiTest, TooDeepJsonIsAMalformedLine) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string ok = "data: " + content_chunk("ok");
  struct Case {
    std::string name, line;
    Strings calls;
  } cases[] = {
      {"in usage", R"(data: {"choices":[],"usage":)" + deep + "}", {}},
      {"in an unknown member", R"(data: {"x":)" + deep + R"(,"choices":[{"delta":{"content":"lost"}}]})", {}},
      {"in arguments given as an object",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"calc","arguments":)" + deep + "}}]}}]}",
       {}},
      {"in arguments given as text",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"calc","arguments":")" + deep +
           R"("}}]}}]})",
       {"call_0|calc|{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_lines({c.line, ok});
    Recorder local;
    const EngineReply r = openai_stream_reply(model, messages, true, "en", local.sink(), nullptr, nullptr, limits);
    EXPECT_EQ(local.events(), (Strings{"out_start", "out:ok", "out_end"}));
    EXPECT_EQ(r.text, "ok");
    EXPECT_EQ(calls_of(r), c.calls);
  }
}

TEST_F(OpenAiTest, EndlessLineEndsTheTurnWithAnError) {
  // One complete event, then the start of a second whose line never ends.
  std::vector<Step> steps{send("data: " + content_chunk("shown") + "\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"")};
  const std::string block(1 << 20, 'x');
  // Seventeen blocks of 1 MiB take the open line past the limit of 16 MiB. The hang that follows
  // keeps the connection open, so neither a line end nor a closed connection can finish the line.
  for (int i = 0; i < 17; ++i) steps.push_back(send(block));
  steps.push_back(hang());
  serve(steps);
  const EngineReply r = stream();
  EXPECT_EQ(outcome_of(r), "failure: a line of the response is longer than 16 MiB");
  // What came before the long line has been shown already and stays shown; there is no closing
  // event after the failure.
  EXPECT_EQ(recorder.events(), (Strings{"out_start", "out:shown"}));
}

// The first hop gives a relative target and status 307, the second an absolute one and 308. Both
// statuses require the method and the body to be kept, so three equal POST requests are expected.
TEST_F(OpenAiTest, RedirectsKeepMethodAndBody) {
  server.on([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/chat/completions") {
      res.status = 307;
      res.set_header("Location", "/v2/chat/completions");
    } else if (req.path == "/v2/chat/completions") {
      res.status = 308;
      res.set_header("Location", server.url() + "/v3/chat/completions");
    } else if (req.path == "/v3/chat/completions") {
      play(server, res, {send(sse({content_chunk("moved")}))});
    } else {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    }
  });
  EXPECT_EQ(stream().text, "moved");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, requests[0].body);
  }

  // Any other redirect would turn the request into a GET of some page: it is reported.
  model.base_url = server.url() + "/old";
  // The path is now /old/chat/completions, which none of the branches above knows, so the server
  // answers with 302. The message names the target, as that often shows what is wrong with the
  // address.
  EXPECT_EQ(outcome_of(stream()), "failure: the server redirected (HTTP 302) to /elsewhere; check base_url");
}

// Covers the places where a call can wait: for the status line, for data after the headers, and
// between attempts. No ResponseHolder is passed, so nobody closes the connection and the client
// must notice the signal by itself.
TEST_F(OpenAiTest, EveryWaitEndsSoonAfterStop) {
  RawServer* self = nullptr;
  // Accepts the connection and stays silent until the server releases it. The handler needs the
  // server it belongs to, which does not exist yet at this point, hence the pointer that is filled
  // in on the next line.
  RawServer mute([&self](int, const std::string&) { self->release().wait(); });
  self = &mute;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string name, base_url;
    std::vector<Step> steps;
  } cases[] = {
      {"no status line", mute.url(), {}},
      {"no data after the headers", "", {hang()}},
      {"pause between attempts", refused, {}},
  };
  // Both waits are far longer than the bound below, so an early end can only come from the signal.
  limits.timeout = 60;
  limits.retry_pause = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.steps.empty()) serve(c.steps);
    model.base_url = c.base_url.empty() ? server.url() : c.base_url;
    StopSignal stop;
    auto presser = std::async(std::launch::async, [&stop] {
      std::this_thread::sleep_for(2s);
      stop.set();  // the flag alone, as a console's Ctrl+C gives it
    });
    const auto start = Clock::now();
    Recorder local;
    const EngineReply r = openai_stream_reply(model, messages, false, "en", local.sink(), &stop, nullptr, limits);
    // The signal is set after about 2 seconds, which leaves the client roughly one second to
    // react.
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(r.text, "\n\n[⏹ stopped]");
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(local.events().empty());
    presser.get();
  }
}

// 10 MiB in one line is below the 16 MiB limit. The three events are the start, a single piece and
// the end, so a long text is not cut up on the way.
TEST_F(OpenAiTest, HugeLineIsOnePiece) {
  const std::string big(10 * 1024 * 1024, 'x');
  serve_lines({R"(data: {"choices":[{"delta":{"content":")" + big + R"("}}]})", "data: [DONE]"});
  const EngineReply r = stream();
  EXPECT_EQ(r.text.size(), big.size());
  EXPECT_EQ(recorder.events().size(), 3u);
}

// A 4xx is asked once and a 5xx three times, with the flattened and shortened body as the detail,
// or the reason phrase if there is none. No event is sent, so an interface that follows events
// alone would show nothing.
TEST_F(OpenAiTest, HttpErrorsAreFailuresWithStatusAndMessage) {
  struct Case {
    int status;
    std::string body;
    int attempts;
    std::string detail;
  } cases[] = {
      {401, R"({"error":"bad key"})", 1, R"({"error":"bad key"})"},
      {404, "<html><style>p{}</style><body><p>no such route</p></body></html>", 1, "no such route"},
      {500, "", 3, "Internal Server Error"},
      {503, std::string(400, 'b'), 3, std::string(300, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new server per case, so its request count belongs to this case only.
    LoopbackServer failing;
    failing.on([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/html");
    });
    model.base_url = failing.url();
    Recorder local;
    const EngineReply r = openai_stream_reply(model, messages, true, "en", local.sink(), nullptr, nullptr, limits);
    EXPECT_EQ(r.failure.kind, FailureKind::http_status);
    EXPECT_EQ(r.failure.status, c.status);
    EXPECT_EQ(r.failure.detail, c.detail);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.tool_calls.empty());
    EXPECT_FALSE(r.stopped);
    EXPECT_TRUE(local.events().empty());
    // Has to stand before the next check, since openai_reply sends its own requests to the same
    // server.
    EXPECT_EQ(static_cast<int>(failing.requests().size()), c.attempts);
    EXPECT_EQ(outcome_of(openai_reply(model, messages, true, "en", limits)), "failure: " + c.detail);
  }
}

// A payload that is not JSON is skipped in the sequences above, but one that parses and has the
// wrong shape ends the turn. The words looked for name the member at fault, so each row proves
// that its own check was the one that failed.
TEST_F(OpenAiTest, BrokenStreamsEndInAFailure) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Strings events_before;  // events before the error section
    std::string error_part;
  } cases[] = {
      {"drop during output",
       {send(sse({R"({"choices":[{"delta":{"content":"Hel"}}]})"})), drop()},
       {"out_start", "out:Hel"},
       ""},
      {"drop during reasoning",
       {send(sse({R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})"})), drop()},
       {"think_start", "think:hm"},
       ""},
      {"silence longer than the limit", {send(sse({R"({"choices":[{"delta":{"content":"a"}}]})"})), hang()},
       {"out_start", "out:a"},
       "timed out"},
      {"payload that is not an object", {send("data: [1,2]\n")}, {}, "not a JSON object"},
      {"choices of the wrong type", {send("data: {\"choices\":\"abc\"}\n")}, {}, "choices"},
      {"choice of the wrong type", {send("data: {\"choices\":[7]}\n")}, {}, "choice"},
      {"delta of the wrong type", {send("data: {\"choices\":[{\"delta\":[1]}]}\n")}, {}, "delta"},
      {"content of the wrong type",
       {send(sse({R"({"choices":[{"delta":{"content":"ok"}}]})", R"({"choices":[{"delta":{"content":5}}]})"}))},
       {"out_start", "out:ok"},
       "content"},
      {"tool_calls of the wrong type", {send("data: {\"choices\":[{\"delta\":{\"tool_calls\":{}}}]}\n")}, {}, "tool_calls"},
      {"index of the wrong type",
       {send("data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":\"0\"}]}}]}\n")},
       {},
       "index"},
      {"arguments of the wrong type",
       {send("data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":5}}]}}]}\n")},
       {},
       "arguments"},
  };
  // Makes the silent row run into its timeout after 0.4 seconds instead of the fixture's longer
  // wait.
  limits.timeout = 0.4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.steps);
    Recorder local;
    const EngineReply r = openai_stream_reply(model, messages, true, "en", local.sink(), nullptr, nullptr, limits);
    ASSERT_TRUE(r.failure) << r.text;
    EXPECT_NE(r.failure.detail.find(c.error_part), std::string::npos) << r.failure.detail;
    // Calls collected before the break are not handed out, since their arguments may be
    // incomplete.
    EXPECT_TRUE(r.tool_calls.empty());
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(local.events(), c.events_before);
  }
}

// Nothing listening (a local server not started) is told apart from other network
// failures, naming the address, streamed or not.
TEST_F(OpenAiTest, RefusedConnectionIsRetriedThenReportedWithTheAddress) {
  model.base_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/";
  // The reported address is the configured one without its final slash, and without the
  // chat/completions path that the request adds.
  const std::string address = model.base_url.substr(0, model.base_url.size() - 1);
  const EngineReply streamed = stream();
  EXPECT_EQ(streamed.failure.kind, FailureKind::no_server);
  EXPECT_EQ(streamed.failure.detail, address);
  // Neither the attempts nor the pauses between them are announced as events.
  EXPECT_TRUE(recorder.events().empty());
  const EngineReply whole = openai_reply(model, messages, false, "en", limits);
  EXPECT_EQ(whole.failure.kind, FailureKind::no_server);
  EXPECT_EQ(whole.failure.detail, address);
}

// The signal is set before the call, so the waiting content must not be shown. Every language
// other than Chinese tried here gets the English tail; a stop is a result with text and not a
// failure.
TEST_F(OpenAiTest, StopBeforeTheFirstLineGivesTheTailAlone) {
  struct Case {
    std::string lang, tail;
  } cases[] = {{"zh", "\n\n[⏹ 已中断]"}, {"en", "\n\n[⏹ stopped]"}, {"fr", "\n\n[⏹ stopped]"}};
  serve_lines({R"(data: {"choices":[{"delta":{"content":"never shown"}}]})", "data: [DONE]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    StopSignal stop;
    stop.set();
    Recorder local;
    const EngineReply r = openai_stream_reply(model, messages, false, c.lang, local.sink(), &stop, nullptr, limits);
    EXPECT_EQ(r.text, c.tail);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(local.events().empty());
  }
}

// The headers may arrive but no data follows, and with a timeout of 60 seconds a client that read
// first and looked at the signal later would miss the bound.
TEST_F(OpenAiTest, StopGivenWhileOpeningDoesNotWaitForASilentServer) {
  serve({hang()});
  limits.timeout = 60;
  StopSignal stop;
  stop.set();
  const auto start = Clock::now();
  const EngineReply r = stream(false, "en", &stop);
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_EQ(r.text, "\n\n[⏹ stopped]");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(recorder.events().empty());
}

// What the desktop's Stop does from the UI thread: set the signal, close the response.
void press_stop_later(StopSignal& stop, ResponseHolder& holder, std::future<void> when) {
  when.wait();
  // The signal goes first. The close wakes the reader, and a reader that found no signal would
  // take the broken read for a lost connection and report a failure.
  stop.set();
  holder.close_current();
}

// Stop is pressed at three moments: with nothing received, in the middle of output and in the
// middle of reasoning. The open section is closed by its end event, unlike after a failure, and
// the tail is added to the text but is not sent as an event.
TEST_F(OpenAiTest, StopClosesAReadBlockedOnASilentServer) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string trigger;  // the event after which Stop is pressed; "" = once the response is published
    Strings events;
    std::string text;
  } cases[] = {
      {"before the first line", {hang()}, "", {}, "\n\n[⏹ stopped]"},
      {"during output",
       {send(sse({R"({"choices":[{"delta":{"content":"Hi"}}]})"})), hang()},
       "out",
       {"out_start", "out:Hi", "out_end"},
       "Hi\n\n[⏹ stopped]"},
      {"during reasoning",
       {send(sse({R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})"})), hang()},
       "think",
       {"think_start", "think:hm", "think_end"},
       "\n\n[⏹ stopped]"},
  };
  limits.timeout = 60;  // only the close can end these reads in time
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.steps);
    StopSignal stop;
    ResponseHolder holder;
    std::promise<void> ready;
    Recorder local;
    if (!c.trigger.empty()) {
      local.on_event = [&](const Event& e) {
        // A promise can be fulfilled only once, so a trigger must name a kind that occurs once in
        // its row; "out" does not match "out_start". The callback merely gives the sign, and the
        // presser thread does the closing.
        if (kind_name(e.kind) == c.trigger) ready.set_value();
      };
    }
    // Does the waiting for the row without a trigger: no event marks that moment, so it polls
    // until the response is published. For the other rows it returns at once.
    auto stopper = std::async(std::launch::async, [&] {
      if (c.trigger.empty()) {
        while (!holder.current()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);  // let the read block
        ready.set_value();
      }
    });
    auto presser = std::async(std::launch::async, press_stop_later, std::ref(stop), std::ref(holder), ready.get_future());
    const auto start = Clock::now();
    const EngineReply r = openai_stream_reply(model, messages, false, "en", local.sink(), &stop, &holder, limits);
    // Well below the timeout of 60 seconds, so a read that was not woken by the close would fail
    // here.
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(local.events(), c.events);
    EXPECT_EQ(r.text, c.text);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(holder.current());  // the slot keeps the (closed) response
    presser.get();
    stopper.get();
  }
}

// All fifty chunks may already have arrived when the first piece sets the signal. Just that piece
// is shown, so the signal must be looked at between chunks and not only while waiting for data.
TEST_F(OpenAiTest, StopAfterAChunkEndsReadingWhileDataKeepsComing) {
  std::vector<Step> steps;
  for (int i = 0; i < 50; ++i) steps.push_back(send(sse({R"({"choices":[{"delta":{"content":"x"}}]})"})));
  serve(steps);
  StopSignal stop;
  recorder.on_event = [&](const Event& e) {
    if (e.kind == EventKind::out) stop.set();
  };
  const EngineReply r = stream(false, "zh", &stop);
  EXPECT_EQ(recorder.events(), (Strings{"out_start", "out:x", "out_end"}));
  EXPECT_EQ(r.text, "x\n\n[⏹ 已中断]");
  EXPECT_TRUE(r.stopped);
}

// Adds a server that stands in for the credit service. It is separate from the chat server, so
// reports and chat requests are counted apart.
class UsageTest : public OpenAiTest {
 protected:
  void SetUp() override {
    // The base class clears the credit settings, so each test starts with reporting off until it
    // calls turn_on.
    OpenAiTest::SetUp();
    credits.on([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  }
  // turn_on changes the environment of the process, and tests of other fixtures would otherwise go
  // on reporting.
  void TearDown() override {
    ::unsetenv("HARNEL_CREDITS_TOKEN");
    ::unsetenv("HARNEL_CREDITS_ENDPOINT");
  }
  void turn_on() {
    ::setenv("HARNEL_CREDITS_TOKEN", "credit-token", 1);
    ::setenv("HARNEL_CREDITS_ENDPOINT", credits.url().c_str(), 1);
  }
  // Each report as its path, a space and its body, in the order of arrival.
  Strings reported() {
    Strings out;
    for (const auto& r : credits.requests()) out.push_back(r.path + " " + r.body);
    return out;
  }
  LoopbackServer credits;
};

// The first six characters are "data: ". Tests that build the stream with sse pass kUsageChunk +
// 6, the bare JSON.
const char* kUsageChunk = R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":17}})";

// Two records arrive, 1 and then 17. The later one replaces the earlier, so the report says 17 and
// not 18.
TEST_F(UsageTest, FinalUsageIsReportedWhenTurnedOn) {
  serve_lines({R"(data: {"choices":[{"delta":{"content":"a"}}],"usage":{"completion_tokens":1}})", kUsageChunk,
               "data: [DONE]"});
  turn_on();
  EXPECT_EQ(stream().text, "a");
  EXPECT_EQ(reported(), Strings{"/api/user/use-credits {\"tokens\":17}"});
}

TEST_F(UsageTest, NothingIsReportedWhenOffOrZeroOrFailed) {
  ::testing::internal::CaptureStderr();
  serve_lines({R"(data: {"choices":[{"delta":{"content":"a"}}]})", kUsageChunk});
  stream();  // off: no settings
  turn_on();
  // A count of zero and a record without a count are treated alike: there is nothing to report.
  serve_lines({R"(data: {"choices":[],"usage":{"completion_tokens":0}})", R"(data: {"usage":{}})"});
  stream();  // zero count, then an empty usage record
  // The record with 17 tokens does arrive, but the connection drops after it and the call fails,
  // so even a known count is not reported.
  serve({send(sse({kUsageChunk + 6})), drop()});
  EXPECT_TRUE(stream().failure);  // a failed call reports nothing
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(reported().empty());
}

TEST_F(UsageTest, StoppedCallReportsWhatArrived) {
  turn_on();
  // The usage comes before the content because the first piece of output triggers the stop;
  // whatever came later would not be read.
  serve({send(sse({kUsageChunk + 6, R"({"choices":[{"delta":{"content":"a"}}]})"})), hang()});
  StopSignal stop;
  ResponseHolder holder;
  recorder.on_event = [&](const Event& e) {
    if (e.kind == EventKind::out) {
      stop.set();
      // Closes from another thread, as a user interface would, and waits for it. The response is
      // therefore closed before the client gets control back, and closing must not wait for the
      // thread that is delivering the event.
      std::thread([&holder] { holder.close_current(); }).join();
    }
  };
  const EngineReply r = stream(false, "en", &stop, &holder);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(reported(), Strings{"/api/user/use-credits {\"tokens\":17}"});
}

// The whole reply is stricter than the stream: missing choices, a missing message or a call
// without a name are failures. Call ids are dropped, so even the id "ignored" comes back empty.
// Null content is an empty text, reasoning in think tags is taken out of it, and a web page in
// place of JSON is quoted in flattened form.
TEST_F(OpenAiTest, BlockingReply) {
  struct Case {
    std::string name;
    std::string body;
    bool agent_mode;
    std::string text;
    Strings calls;
  } cases[] = {
      {"text only", R"({"choices":[{"message":{"content":"hello"}}]})", true, "hello", {}},
      {"reasoning in think tags", R"({"choices":[{"message":{"content":"<think>why</think>\n\nbecause"}}]})", false,
       "because", {}},
      {"null content", R"({"choices":[{"message":{"content":null}}],"usage":null})", false, "", {}},
      {"tool calls in agent mode",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"ignored","function":{"name":"calc","arguments":"{\"expression\":\"2*3\"}"}},{"function":{"name":"list_dir","arguments":""}},{"function":{"name":"read_file","arguments":"nope"}}]}}]})",
       true,
       "",
       {R"(|calc|{"expression":"2*3"})", "|list_dir|{}", "|read_file|{}"}},
      {"tool calls outside agent mode",
       R"({"choices":[{"message":{"content":"t","tool_calls":[{"function":{"name":"calc","arguments":"{}"}}]}}]})",
       false,
       "t",
       {}},
      {"page that is not JSON", "<html><body><h1>Bad   gateway</h1></body></html>", false,
       "failure: Bad gateway", {}},
      {"no choices", R"({"id":"x"})", false, "failure: response has no choices", {}},
      {"no message", R"({"choices":[{}]})", false, "failure: response has no message", {}},
      {"tool call without a name", R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})",
       true, "failure: tool call without a function name", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current case, which is sound because each round, and the code
    // after the loop, installs a new handler before the next request.
    server.on([&](const httplib::Request&, httplib::Response& res) { res.set_content(c.body, "application/json"); });
    const EngineReply r = openai_reply(model, messages, c.agent_mode, "en", limits);
    EXPECT_EQ(outcome_of(r), c.text);
    EXPECT_EQ(calls_of(r), c.calls);
    EXPECT_FALSE(r.stopped);
  }
  // Not valid UTF-8: an other failure, not a parse failure.
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("{\"a\":\"\xFF\"}", "application/json"); });
  EXPECT_EQ(openai_reply(model, messages, false, "en", limits).failure.kind, FailureKind::bad_response);

  const RecordedRequest last = server.requests().back();
  // A whole reply is asked for with an explicit "stream": false, and without the options and the
  // Accept header that belong to streaming. The last request was made outside agent mode, so it
  // offers no tools either.
  EXPECT_FALSE(last.has_header("Accept"));
  const auto body = json::parse(last.body);
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_FALSE(body.contains("tools"));

  // The reasoning a tool round may have to carry back, and the member it came in.
  const struct {
    std::string body, reasoning, member;
  } reasoning_cases[] = {
      {R"({"choices":[{"message":{"reasoning_content":"why","reasoning":"other","content":"x"}}]})", "why",
       "reasoning_content"},
      {R"({"choices":[{"message":{"reasoning":"why","content":"x"}}]})", "why", "reasoning"},
      {R"({"choices":[{"message":{"content":"<think>why</think>x"}}]})", "why", ""},
  };
  for (const auto& c : reasoning_cases) {
    SCOPED_TRACE(c.body);
    server.on([&](const httplib::Request&, httplib::Response& res) { res.set_content(c.body, "application/json"); });
    const EngineReply r = openai_reply(model, messages, true, "en", limits);
    EXPECT_EQ(r.text, "x");
    EXPECT_EQ(r.reasoning, c.reasoning);
    EXPECT_EQ(r.reasoning_member, c.member);
  }
}

// The count is read from the single JSON body here, but the report looks the same as after a
// stream.
TEST_F(UsageTest, BlockingReplyReportsUsage) {
  turn_on();
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"choices":[{"message":{"content":"x"}}],"usage":{"completion_tokens":5}})", "application/json");
  });
  EXPECT_EQ(openai_reply(model, messages, false, "en", limits).text, "x");
  EXPECT_EQ(reported(), Strings{"/api/user/use-credits {\"tokens\":5}"});
}

// A server that streams content for ever: the turn keeps what was shown up to the
// bound and ends with an error, instead of growing until memory runs out.
TEST_F(OpenAiTest, AReplyThatNeverEndsIsCutAtItsBound) {
  const std::string piece(1000, 'x');
  // The text is captured by value in both lambdas, because the provider goes on running after the
  // handler has returned.
  server.on([piece](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [piece](std::size_t, httplib::DataSink& sink) {
      const std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"" + piece + "\"}}]}\n\n";
      // The result of the write is passed on. It turns false once the client has closed the
      // connection, and that ends a stream which otherwise has no end.
      return sink.write(chunk.data(), chunk.size());
    });
  });
  // 64 KiB is 65,536 bytes, so the bound is passed with the 66th piece of 1000 bytes.
  limits.max_reply_bytes = 64 * 1024;
  const EngineReply reply = stream();
  EXPECT_EQ(reply.failure.kind, FailureKind::too_long);
  EXPECT_FALSE(reply.stopped);
  EXPECT_EQ(reply.failure.detail, "the reply grew past 64 KiB and was cut off there");
  // What was shown is kept; the program words the failure after it.
  EXPECT_TRUE(reply.text.starts_with(piece));
  // Leaves room for the piece that crosses the bound, so the limit may be checked before or after
  // a piece is added: at most 65,536 + 2000 bytes.
  EXPECT_LT(reply.text.size(), 64u * 1024 + 2 * piece.size());
  const Strings events = recorder.events();
  ASSERT_GE(events.size(), 2u);
  // The output section is closed here although the reply is a failure, unlike after an overlong
  // line or a dropped connection.
  EXPECT_EQ(events.back(), "out_end");
}

}  // namespace
