// Pictures made on the spot for tests: real PNG and JPEG bytes of a given size.
#pragma once

#include <string>

namespace quindle::testing {

// A gradient, so the encoders cannot shrink it to nothing; `alpha` adds transparency.
std::string png_image(int width, int height, bool alpha = false);
std::string jpeg_image(int width, int height, int quality = 90);

}  // namespace quindle::testing
