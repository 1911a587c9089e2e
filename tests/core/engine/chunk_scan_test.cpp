// The plain-chunk reader against the general parser: for every line, both must leave
// the same events, text, tool slots, usage and line result; and the reader must take
// the plain chunks it exists for.
#include "core/engine/chunk_scan.h"
#include "core/engine/openai.h"
#include "support/event_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace quindle;
using namespace quindle::testing;
using engine::LineResult;
using engine::StreamState;

// What one pass over a list of lines leaves behind: the events in the order they were emitted, the
// stream state after the last line, and one result string per line. Two of these, one for each
// entry point, are what the tests compare.
struct Outcome {
  std::vector<std::string> events;
  StreamState state;
  std::vector<std::string> results;
};

// Flattens the state into one string, so a mismatch shows both sides in readable form instead of
// as raw objects. The two thinking flags are printed side by side: "think=10" means thinking was
// seen but is not yet done. Tool slots follow in the container's own order.
std::string describe(const StreamState& st) {
  std::ostringstream out;
  out << "text=" << st.full_text << " think=" << st.saw_think << st.think_done << " out=" << st.saw_out
      << " usage=" << st.last_usage.dump();
  for (const auto& [index, slot] : st.slots) out << " slot" << index << "=" << slot.id << "|" << slot.name << "|" << slot.arguments;
  return out.str();
}

// Feeds the lines through one of the two entry points, as a stream would.
Outcome feed(const std::vector<std::string>& lines, bool general_only) {
  // The state starts fresh here and is then carried from line to line, so the two passes cannot
  // influence each other, while a line can still depend on the ones before it.
  Outcome o;
  EventSink sink = [&o](const Event& e) { o.events.push_back(kind_name(e.kind) + ":" + e.text); };
  // The loop does not stop when a line reports done or an error. Lines after "[DONE]" are still
  // fed, and both entry points must treat them alike too.
  for (const auto& line : lines) {
    const LineResult r = general_only ? engine::handle_stream_line_general(line, o.state, sink)
                                      : engine::handle_stream_line(line, o.state, sink);
    // Two digits, then the error text: "01" is a line that had choices, did not end the stream and
    // carried no error.
    o.results.push_back(std::to_string(r.done) + std::to_string(r.had_choices) + r.error);
  }
  return o;
}

// Comparing the events as well as the final state catches text that was split differently or sent
// under another kind, even though it adds up to the same total. The checks are non-fatal, so one
// run reports all three differences.
void expect_same(const std::vector<std::string>& lines, const std::string& label) {
  const Outcome fast = feed(lines, false);
  const Outcome general = feed(lines, true);
  EXPECT_EQ(fast.events, general.events) << label;
  EXPECT_EQ(fast.results, general.results) << label;
  EXPECT_EQ(describe(fast.state), describe(general.state)) << label;
}

// Asks the reader directly whether it accepts the payload and drops what it read. Comparing the
// entry points cannot show this, since they would also agree if the reader declined everything.
bool plain(const std::string& payload) {
  engine::PlainChunk chunk;
  return engine::scan_plain_chunk(payload, chunk);
}

struct Case {
  std::string payload;  // after "data:"
  bool plain;           // the reader takes it itself
};

const std::vector<Case> kCases = {
    {R"( {"id":"c1","object":"chat.completion.chunk","created":1700000000,"choices":[{"index":0,"delta":{"role":"assistant","content":"tok "},"logprobs":null,"finish_reason":null}]})", true},
    {R"({"choices":[{"delta":{"reasoning_content":"why"}}]})", true},
    {R"({"choices":[{"delta":{"reasoning":"why","content":"so"}}]})", true},
    {R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"alt"}}]})", true},
    {R"({"choices":[{"delta":{"reasoning_content":"first","reasoning":"ignored"}}]})", true},
    {R"({"choices":[{"delta":{"content":null,"reasoning_content":null,"tool_calls":null}}],"usage":null})", true},
    {R"({"choices":[{"delta":{"content":"a\"b\\c\/d\b\f\n\r\tz"}}]})", true},
    {R"({"choices":[{"delta":{"content":"\u00e9\u4e2D\u0041\uFFFF"}}]})", true},
    {R"({"choices":[{"delta":{"content":"nul\u0000inside"}}]})", true},
    {"{\"choices\":[{\"delta\":{\"content\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80 raw\"}}]}", true},
    {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"},{"delta":{"content":"second"}}]})", true},
    {R"({"choices":[{"delta":{},"finish_reason":"length"}]})", true},
    {R"({"choices":[{"delta":null}]})", true},
    {R"({"choices":[]})", true},
    {R"({"choices":null})", true},
    {R"({})", true},
    {"\t{ \"choices\" : [ { \"delta\" : { \"content\" : \"spaced\" } } ] } \r", true},
    {R"({"choices":[{"delta":{"content":"n"},"x":[1,-2.5,0,true,false,null,{"k":[[]]},"s"]}]})", true},
    // Left to the general parser.
    {R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", false},
    {R"({"choices":[{"delta":{"content":"lone \ud83d"}}]})", false},
    {R"({"choices":[{"delta":{"content":"x"}}],"id":"\udc00"})", false},
    {"{\"choices\":[{\"delta\":{\"content\":\"raw\ttab\"}}]}", false},
    {"{\"choices\":[{\"delta\":{\"content\":\"bad \xC3\x28 utf8\"}}]}", false},
    {"{\"choices\":[{\"delta\":{\"content\":\"surrogate \xED\xA0\x80 bytes\"}}]}", false},
    {"{\"choices\":[{\"delta\":{\"content\":\"overlong \xC0\xAF\"}}]}", false},
    {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
    {R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})", false},
    {R"({"choices":[],"choices":[{"delta":{"content":"b"}}]})", false},
    {R"({"choices":[{"delta":{"cont\u0065nt":"escaped name"}}]})", false},
    {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", false},
    {R"({"choices":[{"delta":{"content":"x"}}]}})", false},
    {R"({"choices":[{"delta":{"content":"x"}}])", false},
    {R"({"choices":[{"delta":{"content":5}}]})", false},
    {R"({"choices":[{"delta":{"content":x not quoted"}}]})", false},
    {R"({"choices":[{"delta":{"reasoning_content":"r","content":[]}}]})", false},
    {R"({"choices":[{"delta":{"reasoning":{}}}]})", false},
    {R"({"choices":[{"delta":"text"}]})", false},
    {R"({"choices":["x"]})", false},
    {R"({"choices":{"delta":{}}})", false},
    {R"([{"choices":[]}])", false},
    {R"("just text")", false},
    {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":3}})", false},
    {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"calc","arguments":"{}"}}]}}]})", false},
    {R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", false},
    {R"({"error":{"message":"overloaded"}})", false},
    {R"({"choices":[{"delta":{"content":"x"},"n":1e400}]})", false},
    {R"({"choices":[{"delta":{"content":"x"},"n":01}]})", false},
    {R"({"choices":[{"delta":{"content":"x"},"n":-}]})", false},
    {R"({"choices":[{"delta":{"content":"x"},"t":tru}]})", false},
    {R"({"choices":[{"delta":{"content":"x\q"}}]})", false},
    {R"({"choices":[{"delta":{"content":"x\u12"}}]})", false},
    {R"({"choices":[{"delta":{"content":"unterminated)", false},
    {R"( [DONE] )", false},
    {"", false},
};

TEST(ChunkScanTest, TakesPlainChunksAndLeavesTheRest) {
  for (const Case& c : kCases) EXPECT_EQ(plain(c.payload), c.plain) << c.payload;
}

TEST(ChunkScanTest, DeepValuesAreLeftToTheGeneralParser) {
  // The brackets balance, so the document is valid JSON and its depth is the reason to decline it.
  // Three levels must still be taken; the exact limit is left open between the two.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  EXPECT_FALSE(plain(R"({"choices":[{"delta":{"content":"x"}}],"deep":)" + deep + "}"));
  EXPECT_TRUE(plain(R"({"choices":[{"delta":{"content":"x"}}],"deep":[[[]]]})"));
}

TEST(ChunkScanTest, AgreesWithTheGeneralParserLineByLine) {
  // Each payload gets its own pair of fresh states. There is no blank after "data:", so the
  // payload's own leading blanks are what the parsers see.
  for (const Case& c : kCases) expect_same({"data:" + c.payload}, c.payload);
}

TEST(ChunkScanTest, AgreesWithTheGeneralParserOverWholeStreams) {
  // Section changes depend on what came before: reasoning, then output, then tools.
  std::vector<std::string> all;
  // Here a blank follows the colon, which covers the other common form of the prefix.
  for (const Case& c : kCases) all.push_back("data: " + c.payload);
  expect_same(all, "all cases in order");
  // Backwards, tool calls and "[DONE]" come before the plain text, so the section changes run in
  // the opposite direction.
  std::vector<std::string> reversed(all.rbegin(), all.rend());
  expect_same(reversed, "all cases reversed");

  const std::filesystem::path corpus = std::filesystem::path(QUINDLE_SOURCE_DIR) / "fuzz/corpus/sse";
  int files = 0;
  // The iteration order is unspecified but does not matter, as every file is compared with fresh
  // states.
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::string> lines;
    // Splits at line feeds alone. With the binary open, a carriage return stays at the end of its
    // line and reaches both entry points.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    expect_same(lines, entry.path().filename().string());
    ++files;
  }
  // An empty folder would otherwise pass without comparing anything.
  EXPECT_GT(files, 0);
}

}  // namespace
