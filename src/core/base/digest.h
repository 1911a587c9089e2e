// Content digests and encodings for stored files: SHA-256 names blobs, base64
// carries bytes inside JSON (data URLs).
#pragma once

#include <string>
#include <string_view>

namespace quindle::digest {

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The length base64() gives for `n` bytes.
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace quindle::digest
