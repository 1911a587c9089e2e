/*
 * Turns raw file bytes into UTF-8 text or refuses them as binary. decode_text tries the certain
 * signs first (byte-order marks, then a NUL byte, then UTF-8 validity) and leaves ICU's
 * statistical guess for last, since that guess can name several encodings for the same bytes. Each
 * successful path ends in checked, so decoded text with forbidden control characters is refused
 * whatever its encoding.
 */
#include "core/state/attachments/text_loader.h"

#include "core/base/codepage.h"
#include "core/base/text.h"

#include <unicode/ucsdet.h>

#include <algorithm>
#include <array>
#include <memory>

namespace quindle::attachments {

namespace {

// The legacy encodings a user's files come in; single-byte ones are left out, as any
// byte string "decodes" in them and binary data would pass as text.
constexpr std::array<const char*, 5> kLegacyEncodings = {"GB18030", "Big5", "Shift_JIS", "EUC-JP", "EUC-KR"};
constexpr int32_t kMinConfidence = 10;

// Text has no control characters but tab, line ends and form feed (pdftotext's
// page break); ESC is allowed for the odd coloured log.
bool looks_like_text(std::string_view utf8) {
  // The cast matters where char is signed: bytes of multi-byte characters would be negative there
  // and count as control characters.
  return std::none_of(utf8.begin(), utf8.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B;
  });
}

std::optional<DecodedText> checked(std::optional<std::string> utf8, const char* encoding) {
  if (!utf8 || !looks_like_text(*utf8)) return std::nullopt;
  return DecodedText{std::move(*utf8), encoding};
}

// ICU lists its matches best first, so the first one that is in kLegacyEncodings, decodes and
// passes checked wins, and the loop can stop at the first weak match.
std::optional<DecodedText> detected_legacy(std::string_view bytes) {
  using DetectorPtr = std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)>;
  UErrorCode status = U_ZERO_ERROR;
  DetectorPtr detector(ucsdet_open(&status), &ucsdet_close);
  if (U_FAILURE(status)) return std::nullopt;
  // The detector keeps a pointer to these bytes instead of a copy, so they must stay alive until
  // detection is done.
  ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  int32_t count = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
  if (U_FAILURE(status)) return std::nullopt;
  for (int32_t i = 0; i < count; ++i) {
    const char* name = ucsdet_getName(matches[i], &status);
    const int32_t confidence = ucsdet_getConfidence(matches[i], &status);
    if (U_FAILURE(status) || confidence < kMinConfidence) break;
    const auto known = std::find_if(kLegacyEncodings.begin(), kLegacyEncodings.end(),
                                    [name](const char* e) { return std::string_view(e) == name; });
    if (known == kLegacyEncodings.end()) continue;
    if (auto text = checked(codepage::decode(bytes, *known), *known)) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DecodedText> decode_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    return text::is_valid_utf8(bytes) ? checked(std::string(bytes), "UTF-8") : std::nullopt;
  }
  if (bytes.starts_with("\xFF\xFE")) return checked(codepage::decode(bytes.substr(2), "UTF-16LE"), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return checked(codepage::decode(bytes.substr(2), "UTF-16BE"), "UTF-16BE");
  // NUL is valid UTF-8, so the next test would not stop it; UTF-16 without a mark usually ends
  // here too.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (text::is_valid_utf8(bytes)) return checked(std::string(bytes), "UTF-8");
  return detected_legacy(bytes);
}

// "a\nb" has one break and an open last line, giving 2; "a\n" gives 1 and empty text 0.
std::size_t count_lines(std::string_view text) {
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return breaks + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace quindle::attachments
