/*
 * Paints a colour gradient in memory and has stb encode it as PNG or JPEG into a string. The same
 * size and settings give the same pixels each time.
 */
#include "support/images.h"

#include <stb/stb_image_write.h>

#include <vector>

namespace quindle::testing {

namespace {

std::vector<unsigned char> gradient(int width, int height, int channels) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are stored without padding: with width 10 and 4 channels, pixel (2, 1) starts at (1 *
      // 10 + 2) * 4 = 48.
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * channels];
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = static_cast<unsigned char>((x ^ y) & 0xFF);
      // Alpha runs from 128 to 255 and starts over every 128 columns.
      if (channels == 4) p[3] = static_cast<unsigned char>(128 + (x & 127));
    }
  }
  return pixels;
}

// The encoder may deliver its output in several pieces, so each is added to the string behind
// `context`.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string png_image(int width, int height, bool alpha) {
  const int channels = alpha ? 4 : 3;
  const auto pixels = gradient(width, height, channels);
  std::string out;
  stbi_write_png_to_func(append, &out, width, height, channels, pixels.data(), width * channels);
  return out;
}

std::string jpeg_image(int width, int height, int quality) {
  const auto pixels = gradient(width, height, 3);
  std::string out;
  stbi_write_jpg_to_func(append, &out, width, height, 3, pixels.data(), quality);
  return out;
}

}  // namespace quindle::testing
