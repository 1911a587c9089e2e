/*
 * Draws the mark at three sizes and samples single pixels to see that corners, square, ring, hole
 * and tail are where they belong.
 */
#include "desk/icon.h"

#include <gtest/gtest.h>

namespace {

using quindle::desk::draw_mark;

TEST(IconTest, AWhiteQOnABlueRoundedSquareAtEverySize) {
  for (int size : {16, 32, 64}) {
    SCOPED_TRACE(size);
    const auto icon = draw_mark(size);
    ASSERT_EQ(icon.rgb.size(), static_cast<std::size_t>(size * size));
    // Turns fractions of the side into a row-by-row index: at size 32, (0.5, 0.05) is column 16 of
    // row 1, so 48.
    auto at = [&](double x, double y) {
      return static_cast<std::size_t>(y * size) * size + static_cast<std::size_t>(x * size);
    };
    // Strokes of two pixels blend at their edges: white enough is its red well up.
    auto white = [&](double x, double y) { return icon.opaque[at(x, y)] && (icon.rgb[at(x, y)] >> 16) > 0xb0; };
    auto blue = [&](double x, double y) { return icon.opaque[at(x, y)] && icon.rgb[at(x, y)] == 0x2563ebu; };
    EXPECT_FALSE(icon.opaque[at(0, 0)]) << "rounded corners";
    EXPECT_TRUE(blue(0.5, 0.05)) << "the square";
    EXPECT_TRUE(blue(0.5, 0.47)) << "the hole of the Q";
    EXPECT_TRUE(white(0.5, 0.24)) << "its ring";
    EXPECT_TRUE(white(0.71, 0.73)) << "its tail";
  }
}

}  // namespace
