/*
 * Checks the text helpers on short literals: trimming, counting and cutting by code points, repair
 * of invalid UTF-8, making control characters visible, lower case and numbers in other scripts.
 * The tests share no state and can run in any order. Some expectations cross the helpers: trim,
 * for instance, also replaces invalid bytes, as sanitize_utf8 does.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle;

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* expect;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\u3000你好\u3000", "你好"},
      {"\t\r\n x \u00a0", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim(c.in), c.expect);
    std::string in_place = c.in;
    text::trim_in_place(in_place);
    EXPECT_EQ(in_place, c.expect);
  }
  EXPECT_EQ(text::trim_left("  a "), "a ");
  EXPECT_TRUE(text::is_blank(" \u3000\n"));
  EXPECT_FALSE(text::is_blank(" x "));
}

TEST(TextTest, LengthAndCutCountCodePoints) {
  // The three code points take 1 + 3 + 4 = 8 bytes, so a count of bytes would fail here.
  EXPECT_EQ(text::length("a你💬"), 3u);
  EXPECT_EQ(text::cut("a你💬b", 3), "a你💬");
  EXPECT_EQ(text::cut("ab", 10), "ab");
}

TEST(TextTest, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split after \xff because b is a hex digit and would be read as part of the
  // escape. Below, each bad byte gives its own U+FFFD: 2 for the cut-off character, 3 for the
  // surrogate.
  EXPECT_EQ(text::sanitize_utf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(text::sanitize_utf8("\xe4\xbd"), "\uFFFD\uFFFD");  // cut-off character
  EXPECT_EQ(text::sanitize_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(text::sanitize_utf8("ok \uFFFD"), "ok \uFFFD");
  EXPECT_EQ(text::trim(" \xff "), "\uFFFD");
  std::string in_place = " \xff ";
  text::trim_in_place(in_place);
  EXPECT_EQ(in_place, "\uFFFD");
}

// A C0 control that is not kept turns into its picture at U+2400 plus the code, so 0x1b gives
// U+241B. The value 0x9b depends on its encoding: as the code point U+009B it is spelled out in
// angle brackets, as a raw byte it is invalid UTF-8 and becomes U+FFFD.
TEST(TextTest, ControlsBecomeVisible) {
  struct Case {
    const char* name;
    std::string in;
    const char* expect;
  } cases[] = {
      {"line feed, tab and text stay", "a\tb\nc 日本 \u200e", "a\tb\nc 日本 \u200e"},
      {"escape shows what it introduces", "\x1b]52;c;eA==\x07", "\u241b]52;c;eA==\u2407"},
      {"string terminator", "\x1bP1$r\x1b\\", "\u241bP1$r\u241b\\"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\u2400b\u2421"},
      {"lone carriage return shows", "50%\r100%", "50%\u240d100%"},
      {"carriage return before a line feed goes", "a\r\nb", "a\nb"},
      {"C1 controls", "\u009b2J\u0085", "<U+009B>2J<U+0085>"},
      {"bidi overrides and isolates", "gnp\u202e.exe \u2066x\u2069 \u202a", "gnp<U+202E>.exe <U+2066>x<U+2069> <U+202A>"},
      {"invalid UTF-8, a raw C1 byte too", "a\x9b" "b\xc2", "a\uFFFDb\uFFFD"},
      {"replacement character itself stays", "\uFFFD", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::visible_controls(c.in), c.expect);
  }
}

TEST(TextTest, LowerCaseIsUnicodeAware) {
  EXPECT_EQ(text::to_lower("HeLLo ÄÖ Σ"), "hello äö σ");
}

TEST(TextTest, DecimalNumbersOfAnyScript) {
  // A sign, a letter or empty input gives no number at all instead of a partial one.
  EXPECT_EQ(text::decimal_number("02"), 2u);
  EXPECT_EQ(text::decimal_number("\uFF12"), 2u);           // full-width two
  EXPECT_EQ(text::decimal_number("\u0663"), 3u);           // Arabic-Indic three
  EXPECT_EQ(text::decimal_number(""), std::nullopt);
  EXPECT_EQ(text::decimal_number("-1"), std::nullopt);
  EXPECT_EQ(text::decimal_number("1a"), std::nullopt);
  EXPECT_EQ(text::decimal_number("99999999999999999999999"), ~0ull);  // saturates
  EXPECT_EQ(text::ascii_digits("a\uFF11\uFF12"), "a12");
}

}  // namespace
