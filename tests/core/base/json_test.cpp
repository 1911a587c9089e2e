/*
 * Checks the jsonutil helpers on two matters: what they accept and how objects keep their member
 * order. The parse tests run tables of texts through parse, hold parse_taking to the same results
 * and look at what is left of a refused text. The object tests then change objects and compare the
 * order seen by the dump functions, iteration, equality and lookup. SCOPED_TRACE names the table
 * row, so a failure tells which one it came from.
 */
#include "core/base/json.h"
#include "core/base/json_take.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quindle;

// Wraps core in depth opening and depth closing characters: nested(2) is "[[]]".
std::string nested(int depth, char open = '[', char close = ']', const std::string& core = "") {
  return std::string(static_cast<std::size_t>(depth), open) + core + std::string(static_cast<std::size_t>(depth), close);
}

// The rows at MAX_DEPTH and MAX_DEPTH + 1 pin the exact edge. The mixed row reaches 200 + 57 + 2 =
// 259 levels, while the row with over 2000 brackets inside a text has a single real level.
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

// Long strings are decoded outside the parser: the value must be the parser's own,
// and a refused text must come back untouched.
TEST(JsonParseTest, TakingAMessageGivesWhatParsingGives) {
  const std::string big(1u << 20, 'y');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no long string", R"({"a":"b","c":[1,2.5,true,null]})"},
      {"one long text in a result",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + big +
           R"(\n\u00e9\ud83d\ude00\"\\\/\b\f\r\t\u0000z"}]}})"},
      {"several long strings", R"([")" + big + R"(",")" + big + R"(xx","small",{"k":")" + big + R"("}])"},
      {"a long member name", R"({")" + big + R"(":1})"},
      {"a repeated name keeps the last value", R"({"a":1,"a":")" + big + R"("})"},
      {"a lone high surrogate", R"([")" + big + R"(\ud800"])"},
      {"a lone low surrogate", R"([")" + big + R"(\udc00 "])"},
      {"an unknown escape", R"([")" + big + R"(\x"])"},
      {"a control character", "[\"" + big + "\x01\"]"},
      {"invalid UTF-8", "[\"" + big + "\xff\"]"},
      {"text after the value", R"([")" + big + R"("] more)"},
      {"unterminated", R"([")" + big},
      {"a fault before the long string", R"({"a": x")" + big + R"("})"},
      {"nested past the limit", nested(jsonutil::MAX_DEPTH + 1, '[', ']', "\"" + big + "\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = jsonutil::parse(c.text);
    // parse_taking may change its argument, so it gets a copy and c.text stays as the reference
    // for the comparison below.
    std::string text = c.text;
    const auto taken = jsonutil::parse_taking(text);
    // Both must agree on success before either value is read; ASSERT leaves the test here rather
    // than dereference an empty optional.
    ASSERT_EQ(taken.has_value(), parsed.has_value());
    if (taken) {
      EXPECT_EQ(*taken, *parsed);
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(JsonObjectTest, MemberOrderSurvivesParseInsertEraseAndDump) {
  auto value = jsonutil::parse(R"({"zeta": 1, "alpha": {"y": true, "x": null}, "mid": [3, "é"], "zeta": 2})");
  ASSERT_TRUE(value);
  json& object = *value;
  // A repeated member keeps its first place and takes its last value.
  EXPECT_EQ(jsonutil::dump_readable(object), R"({"zeta": 2, "alpha": {"y": true, "x": null}, "mid": [3, "é"]})");

  // A new name goes to the end, so beta and then gamma follow the members already there, and
  // erasing mid does not move the others.
  object["beta"] = "new";
  object["zeta"] = 3;  // an existing member stays where it is
  object["alpha"].erase("y");
  object.erase(object.find("mid"));
  object.emplace("gamma", json::array());
  EXPECT_EQ(object.erase("absent"), 0u);
  EXPECT_EQ(jsonutil::dump_readable(object), R"({"zeta": 3, "alpha": {"x": null}, "beta": "new", "gamma": []})");
  EXPECT_EQ(jsonutil::dump_ascii(object), R"({"zeta":3,"alpha":{"x":null},"beta":"new","gamma":[]})");
  EXPECT_EQ(jsonutil::dump_file(object),
            "{\n  \"zeta\": 3,\n  \"alpha\": {\n    \"x\": null\n  },\n  \"beta\": \"new\",\n  \"gamma\": []\n}");
  EXPECT_EQ(jsonutil::dump_ascii(json{{"k", "é"}}), R"({"k":"\u00e9"})");

  // Iteration, comparison and a copy see the same order; equal members in another order differ.
  std::string keys;
  for (const auto& [key, member] : object.items()) keys += key + ",";
  EXPECT_EQ(keys, "zeta,alpha,beta,gamma,");
  EXPECT_EQ(json(object), object);
  EXPECT_NE(json::parse(R"({"a": 1, "b": 2})"), json::parse(R"({"b": 2, "a": 1})"));
}

TEST(JsonObjectTest, ManyMembersKeepOrderThroughErasure) {
  json object = json::object();
  // Names run against the values: k1999 goes in first with 0 and k0 last with 1999. Erasing the
  // even names leaves k1999, k1997 and so on down to k1, 1000 members, which is why expected
  // starts at 1999 and drops by 2.
  for (int i = 0; i < 2000; ++i) object["k" + std::to_string(1999 - i)] = i;
  for (int i = 0; i < 2000; i += 2) object.erase("k" + std::to_string(i));
  ASSERT_EQ(object.size(), 1000u);
  int expected = 1999;
  for (auto it = object.begin(); it != object.end(); ++it, expected -= 2) {
    ASSERT_EQ(it.key(), "k" + std::to_string(expected));
    // Addresses are compared, not values, so lookup by name must land on the very member that
    // iteration reached, even after 1000 erasures.
    ASSERT_EQ(jsonutil::get_member(object, it.key()), &it.value());
  }
}

}  // namespace
