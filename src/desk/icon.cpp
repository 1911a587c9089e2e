/*
 * Draws the mark by testing sample points against shapes in a unit square and hands the pixels to
 * Tk as photo images. `draw_mark` needs no Tk: it counts each pixel's samples inside the square
 * and inside the "Q", then mixes the two colours by that ratio. `set_window_icon` draws each size,
 * copies colours first and transparency second into a named photo, and passes all the names to a
 * single `wm iconphoto` call.
 */
#include "desk/icon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace quindle::desk {
namespace {

// Blue of the light palette's accent: strong enough under white on light and dark
// task bars alike.
constexpr std::uint32_t BACK = 0x2563eb;
constexpr std::uint32_t MARK = 0xffffff;
constexpr int SAMPLES = 4;  // per pixel side, for smooth edges
constexpr int SIZES[] = {16, 32, 48, 64};

// Shapes in a unit square, y downwards.
bool in_rounded_square(double x, double y) {
  // `dx` and `dy` measure how far the point lies outside the square inset by `r`, so only corners
  // are cut. At (0.1, 0.1) the sum is 0.0288, within 0.0484; at (0.05, 0.05) it is 0.0578,
  // outside.
  constexpr double r = 0.22;
  const double dx = std::max({r - x, 0.0, x - (1 - r)});
  const double dy = std::max({r - y, 0.0, y - (1 - r)});
  return dx * dx + dy * dy <= r * r;
}

double distance_to_segment(double x, double y, double x0, double y0, double x1, double y1) {
  const double vx = x1 - x0, vy = y1 - y0;
  // Clamping measures points past an end to that end, which gives the tail round caps. The two
  // ends must differ, or this divides by zero.
  const double t = std::clamp(((x - x0) * vx + (y - y0) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(x - (x0 + t * vx), y - (y0 + t * vy));
}

bool in_q(double x, double y) {
  const double d = std::hypot(x - 0.5, y - 0.47);
  const bool ring = d <= 0.29 && d >= 0.175;
  const bool tail = distance_to_segment(x, y, 0.60, 0.62, 0.79, 0.81) <= 0.06;
  return ring || tail;
}

// Works channel by channel; a share within 0..1 keeps each result in 0..255, so none spills into
// its neighbour. Half white turns red 37 into 146.
std::uint32_t mix(std::uint32_t a, std::uint32_t b, double share_of_b) {
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double ca = (a >> shift) & 0xff, cb = (b >> shift) & 0xff;
    out |= static_cast<std::uint32_t>(std::lround(ca + (cb - ca) * share_of_b)) << shift;
  }
  return out;
}

std::string hex(std::uint32_t rgb) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%06x", static_cast<unsigned>(rgb & 0xffffff));
  return buffer;
}

}  // namespace

IconImage draw_mark(int size) {
  IconImage icon;
  icon.size = size;
  icon.rgb.assign(static_cast<std::size_t>(size) * size, BACK);
  icon.opaque.assign(static_cast<std::size_t>(size) * size, false);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int square = 0, mark = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const double x = (px + (sx + 0.5) / SAMPLES) / size;
          const double y = (py + (sy + 0.5) / SAMPLES) / size;
          if (!in_rounded_square(x, y)) continue;
          ++square;
          if (in_q(x, y)) ++mark;
        }
      }
      const std::size_t i = static_cast<std::size_t>(py) * size + px;
      // Icons take no partial transparency here: an edge pixel is either in or out.
      icon.opaque[i] = square * 2 >= SAMPLES * SAMPLES;
      // Dividing by the samples inside the square keeps the outside from tinting edge pixels, and
      // the guard avoids dividing by zero.
      if (square > 0) icon.rgb[i] = mix(BACK, MARK, static_cast<double>(mark) / square);
    }
  }
  return icon;
}

void set_window_icon(tk::Interp& tk) {
  std::vector<tk::Obj> words{"wm", "iconphoto", ".", "-default"};
  for (int size : SIZES) {
    const IconImage icon = draw_mark(size);
    const std::string name = "quindle_icon" + std::to_string(size);
    tk.call({"image", "create", "photo", name, "-width", size, "-height", size});
    std::vector<tk::Obj> rows;
    for (int y = 0; y < size; ++y) {
      std::vector<tk::Obj> row;
      for (int x = 0; x < size; ++x) row.emplace_back(hex(icon.rgb[static_cast<std::size_t>(y) * size + x]));
      rows.push_back(tk::Obj::list(row));
    }
    tk.call({name, "put", tk::Obj::list(rows)});
    // Has to follow `put`, which makes the pixels it writes opaque.
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (!icon.opaque[static_cast<std::size_t>(y) * size + x]) tk.call({name, "transparency", "set", x, y, 1});
      }
    }
    words.emplace_back(name);
  }
  tk.call(words);
}

}  // namespace quindle::desk
