// Pictures: recognised by their bytes (PNG, JPEG, GIF, WEBP), decoded, checked, and
// prepared once for sending: scaled to what vision models take and re-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quindle::attachments {

enum class ImageFormat { png, jpeg, gif, webp };

// Largest picture decoded at all; a bigger claim is refused before any pixel is read.
inline constexpr long long MAX_IMAGE_PIXELS = 100'000'000;
// Bounds of the picture a model is sent.
inline constexpr int SEND_LONG_SIDE = 2000;
inline constexpr int SEND_SHORT_SIDE = 768;

// The format the bytes begin with, or nullopt.
std::optional<ImageFormat> sniff_image(std::string_view bytes);
std::string extension(ImageFormat format);
std::string media_type(ImageFormat format);

// The size a picture is sent at: within both bounds, never enlarged.
struct Size {
  int width = 0;
  int height = 0;
};
Size send_size(Size original);

struct PreparedImage {
  enum class Error { none, damaged, too_large, webp_too_large };
  Error error = Error::none;
  Size size;               // as given
  std::string send_bytes;  // scaled and re-encoded (JPEG, or PNG when it has transparency)
  std::string send_extension;
  std::string send_media_type;
};

PreparedImage prepare_image(std::string_view bytes, ImageFormat format);

// The square a thumbnail fits in.
inline constexpr int THUMBNAIL_SIDE = 96;

// A small PNG of a PNG, JPEG or GIF picture, fitting THUMBNAIL_SIDE and never
// enlarged; empty for bytes that do not decode or claim more than MAX_IMAGE_PIXELS.
std::string thumbnail_png(std::string_view bytes);

}  // namespace quindle::attachments
