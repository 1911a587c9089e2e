/*
 * Sorts a file's bytes into text, PDF or binary, and turns text of various encodings into UTF-8
 * with LF line ends. sniff judges mainly by the start of the file, while decode_text works on all
 * of it and does not sniff, so a caller asks sniff first. Where ICU cannot open a converter or
 * complete a conversion, the bytes go through sanitize_utf8 instead, so decoding reports no error.
 */
#include "core/state/docs/decode.h"

#include "core/base/text.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <memory>

namespace quindle::docs {

namespace {

// Bounds the work of sniff on large files; a zero byte after this point goes unnoticed.
constexpr std::size_t kSniffBytes = 8192;

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

bool utf16_bom(std::string_view bytes) { return starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xFE\xFF"); }

// A UTF-8 prefix cut inside a character is still valid text.
bool valid_utf8_prefix(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return true;
  // A UTF-8 character has at most four bytes, so a cut leaves at most three of them at the end. A
  // head ending in E4 BD, two bytes of a three-byte character, passes at a drop of 2.
  for (std::size_t drop = 1; drop <= 3 && drop < bytes.size(); ++drop) {
    if (text::is_valid_utf8(bytes.substr(0, bytes.size() - drop))) return true;
  }
  return false;
}

std::string convert(std::string_view bytes, const char* encoding) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(encoding, &status), ucnv_close);
  if (U_FAILURE(status)) return text::sanitize_utf8(bytes);
  // Room for one UTF-16 unit per byte and a terminating zero. A longer result would make ICU
  // report an overflow, which takes the fallback below.
  std::u16string wide(bytes.size() + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return text::sanitize_utf8(bytes);
  wide.resize(static_cast<std::size_t>(length));
  // Three bytes per unit are enough: a single unit needs at most three, and a surrogate pair needs
  // four for its two units.
  std::string out(wide.size() * 3, '\0');
  std::unique_ptr<UConverter, decltype(&ucnv_close)> utf8(ucnv_open("UTF-8", &status), ucnv_close);
  if (U_FAILURE(status)) return text::sanitize_utf8(bytes);
  const int32_t written = ucnv_fromUChars(utf8.get(), out.data(), static_cast<int32_t>(out.size()), wide.data(),
                                          static_cast<int32_t>(wide.size()), &status);
  if (U_FAILURE(status)) return text::sanitize_utf8(bytes);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string detected_encoding(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), ucsdet_close);
  if (U_FAILURE(status)) return {};
  const std::string_view sample = bytes.substr(0, 64 * 1024);
  // ICU keeps a pointer to the sample rather than a copy, so the bytes must stay alive until
  // detection is done.
  ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &status);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status) || !match) return {};
  const char* name = ucsdet_getName(match, &status);
  if (U_FAILURE(status) || !name) return {};
  // The match and its name belong to the detector, so the name is copied before the detector
  // closes on return.
  std::string encoding = name;
  // The detector names the older, smaller sets; their supersets read the same bytes
  // and more (a GBK file with characters outside GB2312 is common).
  if (encoding == "GB18030" || encoding == "GB2312") encoding = "GBK";
  if (encoding == "ISO-8859-1") encoding = "windows-1252";
  return encoding;
}

std::string unify_line_ends(std::string text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair so that it gives one line end: `a\r\nb\rc` becomes `a\nb\nc`.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The order matters: PDFs and UTF-16 text often contain zero bytes, so both must be recognised
// before the zero byte test calls them binary. Empty input counts as text.
Content sniff(std::string_view bytes) {
  if (starts_with(bytes, "%PDF-")) return Content::pdf;
  if (utf16_bom(bytes)) return Content::text;
  const std::string_view head = bytes.substr(0, kSniffBytes);
  if (head.find('\0') != std::string_view::npos) return Content::binary;
  if (valid_utf8_prefix(head)) return Content::text;
  // Legacy text has few control characters besides tab, line ends and form feed.
  const auto controls = std::count_if(head.begin(), head.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b;
  });
  // Binary means more than one control character per hundred bytes: in a full head of 8192 bytes,
  // 81 still pass as text and 82 do not.
  return static_cast<std::size_t>(controls) * 100 > head.size() ? Content::binary : Content::text;
}

std::string decode_text(std::string_view bytes) {
  if (starts_with(bytes, "\xEF\xBB\xBF")) return unify_line_ends(text::sanitize_utf8(bytes.substr(3)));
  if (starts_with(bytes, "\xFF\xFE")) return unify_line_ends(convert(bytes.substr(2), "UTF-16LE"));
  if (starts_with(bytes, "\xFE\xFF")) return unify_line_ends(convert(bytes.substr(2), "UTF-16BE"));
  if (text::is_valid_utf8(bytes)) return unify_line_ends(std::string(bytes));
  const std::string encoding = detected_encoding(bytes);
  // The bytes have already failed the UTF-8 check, so a detector answer of UTF-8 means damaged
  // UTF-8, which is repaired rather than converted.
  if (encoding.empty() || encoding == "UTF-8") return unify_line_ends(text::sanitize_utf8(bytes));
  return unify_line_ends(convert(bytes, encoding.c_str()));
}

}  // namespace quindle::docs
