/*
 * Recognises a picture by its leading bytes, checks its size before decoding, and produces the
 * copy to send as well as a small PNG thumbnail. prepare_image takes the format sniff_image found.
 * WEBP is only measured and passed on unchanged, while the others are decoded by stb, shrunk to
 * what send_size allows and encoded again. Cheap checks run first, so a huge or cut-off picture is
 * refused before memory is spent on its pixels. The stb implementations are compiled here, limited
 * to PNG, JPEG and GIF input and to memory buffers.
 */
#include "core/state/attachments/image_loader.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace quindle::attachments {

namespace {

constexpr int kJpegQuality = 85;

// Lowest byte first: 0x10 0x02 0x00 gives 0x210, or 528. The caller must make sure that at + 2 is
// inside `b`. The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the
// higher bits.
std::uint32_t le24(std::string_view b, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(b[at])) | std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8 |
         std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16;
}

// WEBP's size from its header (stb has no WEBP decoder): simple lossy, lossless or
// extended. nullopt when the header is malformed.
std::optional<Size> webp_size(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (b.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    // Width and height take 14 bits each. The mask drops the two scaling bits above them and the
    // third byte that le24 brings along.
    return Size{int(le24(b, 26) & 0x3FFF), int(le24(b, 28) & 0x3FFF)};
  }
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
    // Four bytes pack both sides, each stored as one less than its value: the low 14 bits hold the
    // width, the next 14 the height. A stored 1999 therefore means 2000.
    const std::uint32_t bits = le24(b, 21) | std::uint32_t(static_cast<unsigned char>(b[24])) << 24;
    return Size{int((bits & 0x3FFF) + 1), int(((bits >> 14) & 0x3FFF) + 1)};
  }
  // The extended header stores the canvas sides as 24-bit numbers, again one less than the real
  // value.
  if (chunk == "VP8X") return Size{int(le24(b, 24) + 1), int(le24(b, 27) + 1)};
  return std::nullopt;
}

// Highest byte first, as PNG and JPEG store numbers: 0x01 0x02 gives 258. The caller checks the
// range.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(b[at])) << 8 | static_cast<unsigned char>(b[at + 1]);
}

// The size a PNG, GIF or JPEG header claims, read before stb is asked: stb turns
// down a huge claim as a damaged file, and the user should hear it is too large.
std::optional<Size> claimed_size(std::string_view b, ImageFormat format) {
  if (format == ImageFormat::png) {
    // IHDR must be the first chunk: its name follows the 8-byte signature and a 4-byte length, and
    // byte 24 is the end of the height.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
    // Each side is a 32-bit number joined from two halves. Without the cap, 0x80000000 would
    // become a negative int, and the product with the other side could slip under the pixel limit.
    return Size{int(std::min<std::uint32_t>(be16(b, 16) << 16 | be16(b, 18), INT32_MAX)),
                int(std::min<std::uint32_t>(be16(b, 20) << 16 | be16(b, 22), INT32_MAX))};
  }
  if (format == ImageFormat::gif) {
    if (b.size() < 10) return std::nullopt;
    const auto le16 = [&](std::size_t at) { return int(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8); };
    return Size{le16(6), le16(8)};
  }
  // JPEG: walk the markers to the frame header (SOF0..SOF15 but DHT, JPG, DAC).
  std::size_t at = 2;
  // Leaves room for the height and width at `at` + 5 to `at` + 8. Each pass moves forward, so the
  // walk ends even on a segment length of zero.
  while (at + 9 < b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    // Extra 0xFF bytes may pad the space before a marker; stepping one byte lets the last of them
    // pair with the marker code.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // A frame header stores the height before the width.
      return Size{int(be16(b, at + 7)), int(be16(b, at + 5))};
    }
    // The segment length counts its own two bytes but not the marker's two: a length of 16 at
    // offset 2 leads to offset 20.
    at += 2 + be16(b, at + 2);
  }
  return std::nullopt;
}

// stb reads a JPEG cut short as if the rest were grey; its end marker tells.
bool jpeg_complete(std::string_view b) {
  std::size_t end = b.size();
  while (end > 0 && b[end - 1] == '\0') --end;  // some writers pad after the marker
  return end >= 2 && b.substr(end - 2, 2) == "\xFF\xD9";
}

// Averages each factor×factor block into one pixel: a cheap first step that leaves
// the filtered resize a picture a few times its target instead of a whole photo.
std::unique_ptr<stbi_uc[]> box_shrink(const stbi_uc* in, int width, int height, int channels, int factor,
                                      int& out_width, int& out_height) {
  // Division rounds down, so leftover columns and rows at the right and bottom are dropped: width
  // 1001 at factor 2 gives 500. `factor` must not exceed either side, or the result is empty.
  out_width = width / factor;
  out_height = height / factor;
  std::unique_ptr<stbi_uc[]> out(new stbi_uc[std::size_t(out_width) * out_height * channels]);
  // One running total per channel of one output row, so the input is read row by row in memory
  // order. A total reaches at most 255 × factor², which is 4080 at factor 4.
  std::vector<unsigned> sums(std::size_t(out_width) * channels);
  const unsigned area = unsigned(factor) * unsigned(factor);
  for (int oy = 0; oy < out_height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (int dy = 0; dy < factor; ++dy) {
      const stbi_uc* row = in + (std::size_t(oy) * factor + dy) * std::size_t(width) * channels;
      for (int ox = 0; ox < out_width; ++ox) {
        const stbi_uc* p = row + std::size_t(ox) * factor * channels;
        unsigned* sum = &sums[std::size_t(ox) * channels];
        for (int dx = 0; dx < factor; ++dx, p += channels) {
          for (int c = 0; c < channels; ++c) sum[c] += p[c];
        }
      }
    }
    stbi_uc* dst = out.get() + std::size_t(oy) * out_width * channels;
    for (std::size_t i = 0; i < sums.size(); ++i) dst[i] = static_cast<stbi_uc>(sums[i] / area);
  }
  return out;
}

// The stb writers hand over their output in pieces, so each call appends. `context` must point to
// a std::string.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<ImageFormat> sniff_image(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (b.starts_with("\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::gif;
  // RIFF is a container for other formats too, so the name after the 4-byte length has to match as
  // well.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  return std::nullopt;
}

std::string extension(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return "png";
    case ImageFormat::jpeg:
      return "jpg";
    case ImageFormat::gif:
      return "gif";
    case ImageFormat::webp:
      break;
  }
  return "webp";
}

std::string media_type(ImageFormat format) {
  // JPEG is the one format whose file extension (jpg) differs from its media subtype.
  return format == ImageFormat::jpeg ? "image/jpeg" : "image/" + extension(format);
}

Size send_size(Size original) {
  const int long_side = std::max(original.width, original.height);
  const int short_side = std::min(original.width, original.height);
  if (long_side <= SEND_LONG_SIDE && short_side <= SEND_SHORT_SIDE) return original;
  // The tighter bound decides, so the proportions hold: 4096×3072 gives min(0.488, 0.25) and
  // becomes 1024×768. A very thin picture such as 20000×5 would round down to height 0, which the
  // max with 1 below prevents.
  const double scale = std::min(double(SEND_LONG_SIDE) / long_side, double(SEND_SHORT_SIDE) / short_side);
  return {std::max(1, int(original.width * scale)), std::max(1, int(original.height * scale))};
}

// The send fields are meant for use only when `error` is none. For both too-large errors `size` is
// already filled in, so the caller can name the dimensions.
PreparedImage prepare_image(std::string_view bytes, ImageFormat format) {
  PreparedImage out;
  if (format == ImageFormat::webp) {
    const auto size = webp_size(bytes);
    if (!size || size->width <= 0 || size->height <= 0) {
      out.error = PreparedImage::Error::damaged;
      return out;
    }
    out.size = *size;
    // Without a WEBP decoder the picture goes as it is, which it can only within bounds.
    const Size fits = send_size(*size);
    if (fits.width != size->width || fits.height != size->height) {
      out.error = PreparedImage::Error::webp_too_large;
      return out;
    }
    out.send_bytes = std::string(bytes);
    out.send_extension = "webp";
    out.send_media_type = "image/webp";
    return out;
  }

  // The product is taken as long long: a JPEG claiming 65535×65535 has 4,294,836,225 pixels, more
  // than an int can hold. With no claim found, the decision is left to stb below.
  if (const auto claimed = claimed_size(bytes, format);
      claimed && static_cast<long long>(claimed->width) * claimed->height > MAX_IMAGE_PIXELS) {
    out.size = *claimed;
    out.error = PreparedImage::Error::too_large;
    return out;
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  int width = 0, height = 0, channels = 0;
  // Reads the header without decoding pixels. The limit is checked again on stb's own numbers,
  // because those decide how much the decoder allocates.
  if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0) {
    out.error = PreparedImage::Error::damaged;
    return out;
  }
  out.size = {width, height};
  if (static_cast<long long>(width) * height > MAX_IMAGE_PIXELS) {
    out.error = PreparedImage::Error::too_large;
    return out;
  }
  if (format == ImageFormat::jpeg && !jpeg_complete(bytes)) {
    out.error = PreparedImage::Error::damaged;
    return out;
  }
  // Two channels are grey with alpha, four are colour with alpha. This must be settled before
  // encoding, as JPEG cannot carry transparency.
  const bool alpha = channels == 2 || channels == 4;
  const int keep = alpha ? 4 : 3;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(data, length, &width, &height, &channels, keep), &stbi_image_free);
  if (!pixels) {
    out.error = PreparedImage::Error::damaged;
    return out;
  }

  const Size target = send_size(out.size);
  const stbi_uc* send_pixels = pixels.get();
  std::unique_ptr<stbi_uc[]> scaled;
  if (target.width != width || target.height != height) {
    // The box step stops at twice the target, so the filter still does the fine work.
    const int factor = std::min(width / target.width, height / target.height) / 2;
    std::unique_ptr<stbi_uc[]> shrunk;
    const stbi_uc* source = pixels.get();
    int source_width = width, source_height = height;
    // For 8192×6144 the target is 1024×768, so the factor is 8 / 2 = 4 and the filter starts from
    // 2048×1536. A factor of 0 or 1 would shrink nothing.
    if (factor >= 2) {
      shrunk = box_shrink(pixels.get(), width, height, keep, factor, source_width, source_height);
      // The box result replaces the full picture, so `source` must move to it as soon as the old
      // buffer is freed.
      pixels.reset();
      source = shrunk.get();
    }
    scaled.reset(new stbi_uc[std::size_t(target.width) * target.height * keep]);
    // A stride of 0 tells stb that the rows are packed without gaps.
    if (!stbir_resize_uint8(source, source_width, source_height, 0, scaled.get(), target.width, target.height, 0,
                            keep)) {
      out.error = PreparedImage::Error::damaged;
      return out;
    }
    pixels.reset();  // the full picture is the largest buffer: gone before encoding
    // Until here this pointed into the buffer just released.
    send_pixels = scaled.get();
  }
  const bool ok = alpha ? stbi_write_png_to_func(append_bytes, &out.send_bytes, target.width, target.height, keep,
                                                 send_pixels, target.width * keep) != 0
                        : stbi_write_jpg_to_func(append_bytes, &out.send_bytes, target.width, target.height, keep,
                                                 send_pixels, kJpegQuality) != 0;
  if (!ok) {
    out.error = PreparedImage::Error::damaged;
    return out;
  }
  // The type follows what was encoded, not what came in: a GIF leaves as PNG or JPEG.
  out.send_extension = alpha ? "png" : "jpg";
  out.send_media_type = alpha ? "image/png" : "image/jpeg";
  return out;
}

// WEBP bytes give an empty string here, since stb does not recognise them.
std::string thumbnail_png(std::string_view bytes) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0 ||
      static_cast<long long>(width) * height > MAX_IMAGE_PIXELS) {
    return "";
  }
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(data, length, &width, &height, &channels, 4), &stbi_image_free);
  if (!pixels) return "";
  // The cap of 1.0 prevents enlarging: 768×384 gets scale 0.125 and becomes 96×48, while 50×40
  // stays as it is.
  const double scale = std::min(1.0, double(THUMBNAIL_SIDE) / std::max(width, height));
  const int out_width = std::max(1, int(width * scale)), out_height = std::max(1, int(height * scale));
  std::unique_ptr<stbi_uc[]> small(new stbi_uc[std::size_t(out_width) * out_height * 4]);
  if (!stbir_resize_uint8(pixels.get(), width, height, 0, small.get(), out_width, out_height, 0, 4)) return "";
  std::string png;
  if (!stbi_write_png_to_func(append_bytes, &png, out_width, out_height, 4, small.get(), out_width * 4)) return "";
  return png;
}

}  // namespace quindle::attachments
