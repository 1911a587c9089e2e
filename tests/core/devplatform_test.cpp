// The stand-in platform's scripted model, read the way a chat-completions client
// reads it: "data:" lines, deltas, tool-call fragments by index, then [DONE].
#include "support/devplatform.h"

#include "core/base/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using quindle::json;
using quindle::testing::DevPlatform;

// What one streamed reply adds up to. completion_tokens stays -1 until a chunk brings usage, which
// tells a missing count from a count of 0.
struct Streamed {
  std::string reasoning;
  std::string content;
  std::map<int, json> calls;  // index -> {"id", "name", "arguments"}
  std::string finish_reason;
  long long completion_tokens = -1;
  bool done_last = false;
};

// Rebuilds one reply from the event stream: text pieces are appended in order of arrival, tool
// calls are gathered per index, and lines that do not start with "data:" are skipped.
Streamed read_stream(const std::string& body) {
  Streamed out;
  std::istringstream lines(body);
  std::string line;
  std::string last_data;
  while (std::getline(lines, line)) {
    if (line.rfind("data:", 0) != 0) continue;
    // Stored before parsing, since the closing [DONE] is not JSON and is skipped below, yet has to
    // be known at the end.
    last_data = line.substr(5);
    const auto chunk = quindle::jsonutil::parse(last_data);
    if (!chunk) continue;
    if (chunk->contains("usage")) out.completion_tokens = (*chunk)["usage"]["completion_tokens"].get<long long>();
    // With include_usage the token count may come in a chunk whose choices are empty, so usage is
    // read above, before this skip.
    if ((*chunk)["choices"].empty()) continue;
    const json& choice = (*chunk)["choices"][0];
    const json& delta = choice["delta"];
    out.reasoning += quindle::jsonutil::get_string(delta, "reasoning_content");
    out.content += quindle::jsonutil::get_string(delta, "content");
    if (delta.contains("tool_calls")) {
      for (const json& fragment : delta["tool_calls"]) {
        json& slot = out.calls[fragment["index"].get<int>()];
        // The map hands out a null slot for a new index. It needs empty strings first, because the
        // arguments are read back as a string to be extended.
        if (slot.is_null()) slot = {{"id", ""}, {"name", ""}, {"arguments", ""}};
        if (fragment.contains("id")) slot["id"] = fragment["id"];
        const json& function = fragment["function"];
        // id and name replace what is there, while arguments grow: a call may arrive as {"path":
        // followed by "."} and only the joined text is valid JSON.
        if (!quindle::jsonutil::get_string(function, "name").empty()) slot["name"] = function["name"];
        slot["arguments"] = slot["arguments"].get<std::string>() + quindle::jsonutil::get_string(function, "arguments");
      }
    }
    if (choice["finish_reason"].is_string()) out.finish_reason = choice["finish_reason"];
  }
  // substr(5) keeps the space after the colon, so it belongs to the compared text.
  out.done_last = last_data == " [DONE]";
  return out;
}

// Usage is asked for only when streaming. list_dir is the one tool offered, yet the calculate
// requests expect a call to calc, so the scripted model is not bound to the offered names.
json request(const json& messages, bool tools, bool stream) {
  json body = {{"model", "quindle-dev"}, {"messages", messages}, {"stream", stream}};
  if (stream) body["stream_options"] = {{"include_usage", true}};
  if (tools) body["tools"] = json::array({{{"type", "function"}, {"function", {{"name", "list_dir"}}}}});
  return body;
}

json user(const std::string& text) { return json::array({{{"role", "user"}, {"content", text}}}); }

TEST(DevPlatformModelTest, StreamsReasoningOutputAndToolCalls) {
  DevPlatform platform;
  ASSERT_FALSE(platform.url().empty());
  httplib::Client client(platform.url());
  // A conversation that ends in a tool result; the model is expected to answer it with text, not
  // with another call.
  const json after_tool = json::array({{{"role", "user"}, {"content", "list files"}},
                                       {{"role", "assistant"}, {"content", ""}},
                                       {{"role", "tool"}, {"tool_call_id", "call_dev_1"}, {"content", "a.txt\nb.txt"}}});
  const struct {
    const char* name;
    json body;
    std::string content;  // expected output text ("" none)
    std::string tool;     // expected tool name ("" none)
    json arguments;
  } cases[] = {
      {"list files", request(user("Please LIST FILES here"), true, true), "", "list_dir", {{"path", "."}}},
      {"calculate", request(user("calculate 2+3*4?"), true, true), "", "calc", {{"expression", "2+3*4"}}},
      {"directive without tools", request(user("list files"), false, true), "!ls .", "", nullptr},
      {"after the tool", request(after_tool, true, true), "Done. The tool returned:\na.txt\nb.txt", "", nullptr},
      {"plain, non-ASCII", request(user("你好"), true, true), "Hello from the Quindle dev model. You said: 你好", "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = client.Post("/v1/chat/completions", quindle::jsonutil::dump_ascii(c.body), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    const Streamed got = read_stream(res->body);
    EXPECT_FALSE(got.reasoning.empty());
    EXPECT_EQ(got.content, c.content);
    EXPECT_TRUE(got.done_last);
    EXPECT_GT(got.completion_tokens, 0);
    if (c.tool.empty()) {
      EXPECT_TRUE(got.calls.empty());
      EXPECT_EQ(got.finish_reason, "stop");
    } else {
      // The size is asserted first because at(0) throws when the map has no such index.
      ASSERT_EQ(got.calls.size(), 1u);
      EXPECT_EQ(got.calls.at(0)["name"], c.tool);
      EXPECT_FALSE(got.calls.at(0)["id"].get<std::string>().empty());
      // The arguments are JSON inside a string, so they are parsed before comparing and their
      // spacing does not matter.
      EXPECT_EQ(json::parse(got.calls.at(0)["arguments"].get<std::string>()), c.arguments);
      EXPECT_EQ(got.finish_reason, "tool_calls");
    }
  }
}

// With a key set, the same body is refused with 401 when the bearer header is left out and
// answered when it is sent.
TEST(DevPlatformModelTest, BlockingReplyModelListAndApiKey) {
  DevPlatform platform({"--api-key", "sk-dev"});
  ASSERT_FALSE(platform.url().empty());
  httplib::Client client(platform.url());
  const httplib::Headers key = {{"Authorization", "Bearer sk-dev"}};

  const std::string body = quindle::jsonutil::dump_ascii(request(user("calculate 1/3"), true, false));
  EXPECT_EQ(client.Post("/v1/chat/completions", body, "application/json")->status, 401);
  const auto res = client.Post("/v1/chat/completions", key, body, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json reply = json::parse(res->body);
  // Without streaming the call sits complete under message, not in delta fragments.
  const json& call = reply["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(call["function"]["name"], "calc");
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), json({{"expression", "1/3"}}));
  EXPECT_GT(reply["usage"]["completion_tokens"].get<int>(), 0);

  const auto models = client.Get("/v1/models", key);
  ASSERT_TRUE(models);
  EXPECT_EQ(json::parse(models->body)["data"][0]["id"], "quindle-dev");
}

}  // namespace
