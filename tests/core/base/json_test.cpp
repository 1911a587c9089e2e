#include "core/base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quindle;

std::string nested(int depth, char open = '[', char close = ']', const std::string& core = "") {
  return std::string(static_cast<std::size_t>(depth), open) + core + std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonParseTest, NestingBeyondTheLimitIsMalformed) {
  const struct {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"arrays at the limit", nested(jsonutil::MAX_DEPTH), true},
      {"arrays one past the limit", nested(jsonutil::MAX_DEPTH + 1), false},
      {"objects and arrays mixed past the limit", nested(200, '[', ']', nested(57, '[', ']', R"({"a":{"b":1}})")), false},
      {"far past the limit", nested(100000), false},
      {"brackets inside texts do not count", "[\"" + nested(1000) + "\\\"[[[\"]", true},
      {"an escaped quote does not end a text", R"(["\"[[", "]]"])", true},
      {"unclosed deep input", std::string(100000, '{'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = jsonutil::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses);
    if (parsed) EXPECT_EQ(jsonutil::parse(jsonutil::dump_ascii(*parsed)), parsed);  // copies and prints safely
  }
}

}  // namespace
