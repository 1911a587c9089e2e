/*
 * Turns a tool server's base64 picture into data for Tk, or leaves tk_data empty.
 * prepare_trace_image() decodes the text and checks the size the header declares before Tk has to
 * unpack any pixels. A PNG then passes through png_for_tk(), which copies selected chunks and
 * encodes them again, while a GIF goes on as it came.
 */
#include "desk/traceimage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

namespace quindle::desk {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

std::optional<std::string> decode(std::string_view base64) {
  // Every byte value has an entry, and -1 marks those outside the alphabet, so any input byte can
  // be looked up directly.
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  std::string out;
  out.reserve(base64.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : base64) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    // Four characters of 6 bits fill 24 bits, which leave as three bytes.
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // A single leftover character carries 6 bits, too few for a byte, so the input is malformed.
  if (count == 1) return std::nullopt;
  // Two leftover characters hold 12 bits, of which the top 8 count: "TQ" is 19 and 16, so 1232,
  // and 1232 >> 4 is 77, "M". Three hold 18 bits and give two bytes.
  if (count >= 2) out += static_cast<char>(bits >> (count == 2 ? 4 : 10));
  if (count == 3) out += static_cast<char>(bits >> 2);
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // n input bytes need n + 1 characters, and "=" fills the rest: the single byte "M" becomes
    // "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t v = 0;
  for (char c : bytes.substr(0, 4)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

unsigned little_endian16(std::string_view bytes) {
  return static_cast<unsigned char>(bytes[0]) | (static_cast<unsigned>(static_cast<unsigned char>(bytes[1])) << 8);
}

// The picture size a PNG (IHDR) or GIF (logical screen) header declares; {0, 0} when
// the bytes are neither.
std::pair<long long, long long> declared_size(std::string_view head) {
  // 24 bytes reach to the end of the height: signature 8, chunk length 4, type 4, width 4 and
  // height 4.
  if (head.size() >= 24 && head.substr(0, kSignature.size()) == kSignature && head.substr(12, 4) == "IHDR") {
    return {big_endian(head.substr(16, 4)), big_endian(head.substr(20, 4))};
  }
  if (head.size() >= 10 && (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a")) {
    return {little_endian16(head.substr(6, 2)), little_endian16(head.substr(8, 2))};
  }
  return {0, 0};
}

}  // namespace

std::optional<std::string> png_for_tk(std::string_view base64) {
  const auto png = decode(base64);
  if (!png || png->compare(0, kSignature.size(), kSignature) != 0) return std::nullopt;
  std::string kept(kSignature);
  std::size_t at = kSignature.size();
  // A chunk has 12 bytes around its data: length, type and checksum of 4 each. A shorter tail is
  // dropped.
  while (at + 12 <= png->size()) {
    const std::size_t length = big_endian(std::string_view(*png).substr(at, 4));
    // The loop condition guarantees those 12 bytes, so the subtraction cannot wrap below zero.
    if (length > png->size() - at - 12) return std::nullopt;
    const std::string_view type = std::string_view(*png).substr(at + 4, 4);
    // Critical chunks start with a capital letter; of the others Tk reads transparency only.
    const bool critical = type[0] >= 'A' && type[0] <= 'Z';
    if (critical || type == "tRNS") kept.append(*png, at, length + 12);
    at += length + 12;
  }
  return encode(kept);
}

TraceImage prepare_trace_image(const mcp::Image& image) {
  TraceImage out{image.mime_type, image.bytes, 0, 0, false, {}};
  const bool png = image.mime_type == "image/png", gif = image.mime_type == "image/gif";
  if (!png && !gif) return out;
  const auto head = decode(image.data_base64);
  if (!head) return out;
  std::tie(out.width, out.height) = declared_size(*head);
  if (out.width <= 0 || out.height <= 0) return out;
  // Both limits matter: 4096 by 4096 passes the side test but has 16,777,216 pixels, over the
  // 16,000,000 allowed.
  if (out.width > kMaxImageSide || out.height > kMaxImageSide || out.width * out.height > kMaxImagePixels) {
    out.too_large = true;
    return out;
  }
  if (png) {
    // A PNG that cannot be taken apart ends as an empty string, which means the placeholder.
    out.tk_data = png_for_tk(image.data_base64).value_or("");
  } else {
    out.tk_data = image.data_base64;
  }
  return out;
}

}  // namespace quindle::desk
