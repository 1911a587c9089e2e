/*
 * Checks a bounded capture that keeps the beginning and the end of a byte stream and drops the
 * middle. Bytes go in through append without regard to character borders. finish is then told the
 * encoding, trims both cut edges to whole characters, and reports where the gap lies and how many
 * bytes it swallowed.
 */
#include "core/platform/output_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quindle::process::LeftOut;
using quindle::process::OutputCapture;

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(OutputCapture, KeepsHeadAndTailWithWholeCharacters) {
  const std::string zhong = "\xD6\xD0", wen = "\xCE\xC4";  // 中文 in GBK
  struct Case {
    const char* name;
    const char* encoding;
    std::size_t limit;
    std::string stream;
    std::string kept;
    std::size_t at;
    std::uint64_t left_out;
  } cases[] = {
      {"below the bound, untouched", "UTF-8", 100, "h\xC3\xA9llo\n", "h\xC3\xA9llo\n", 0, 0},
      {"at the bound, untouched", "UTF-8", 10, "0123456789", "0123456789", 0, 0},
      {"unbounded", "UTF-8", 0, repeat("x", 5000), repeat("x", 5000), 0, 0},
      {"ASCII cut where the halves end", "UTF-8", 8, repeat("0123456789", 10), "01236789", 4, 92},
      {"four-byte characters at both seams", "UTF-8", 10, repeat("\xF0\x9F\x98\x80", 10),
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4, 32},
      {"invalid bytes are not characters to keep whole", "UTF-8", 4, repeat("\xFF", 9), repeat("\xFF", 4), 2, 5},
      {"GBK double-byte character at the head's end", "GBK", 8, "a" + repeat(zhong + wen, 10) + "\n" + zhong,
       "a" + zhong + "\n" + zhong, 3, 38},
      // 丂 is 81 40: its trail byte looks like '@', so the tail starts after a byte that
      // no double-byte character holds.
      {"GBK trail byte that looks like ASCII", "GBK", 4, repeat(zhong, 5) + "\x81\x40" "1", "\xD6\xD0" "1", 2, 10},
      {"GBK tail with no sure boundary", "GBK", 4, repeat(zhong, 6), zhong, 2, 10},
  };
  // A limit is split into halves. With 10 and four-byte characters, each half of 5 bytes has room
  // for one character, so 8 of 40 bytes stay and 32 are left out. In GBK a tail without a sure
  // starting point is dropped whole, so a limit of 4 keeps just the 2 bytes of the head.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed in pieces of every size, so the ring wraps at every offset.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.stream.size()}) {
      OutputCapture capture(c.limit);
      // substr shortens the last piece to what remains, so the piece size need not divide the
      // length.
      for (std::size_t i = 0; i < c.stream.size(); i += piece) capture.append(std::string_view(c.stream).substr(i, piece));
      LeftOut left_out;
      EXPECT_EQ(capture.finish(c.encoding, left_out), c.kept) << "pieces of " << piece;
      // The position counts bytes in the kept text and is 0 when nothing was dropped.
      EXPECT_EQ(left_out.at, c.at);
      EXPECT_EQ(left_out.bytes, c.left_out);
    }
  }
}

}  // namespace
