#include "core/base/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>

namespace quindle::codepage {

namespace {

using ConverterPtr = std::unique_ptr<UConverter, decltype(&ucnv_close)>;

// A converter that stops at the first character or byte it cannot map, so that
// nothing is silently replaced.
ConverterPtr strict_converter(const std::string& code_page) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr conv(ucnv_open(code_page.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status)) return ConverterPtr(nullptr, &ucnv_close);
  ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return ConverterPtr(nullptr, &ucnv_close);
  return conv;
}

}  // namespace

// UTF-8 text in the code page, or nullopt when a character has no place in it.
std::optional<std::string> encode(std::string_view utf8, const std::string& code_page) {
  ConverterPtr conv = strict_converter(code_page);
  if (!conv) return std::nullopt;
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  const int32_t size = ucnv_fromUChars(conv.get(), nullptr, 0, source.getBuffer(), source.length(), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  status = U_ZERO_ERROR;
  ucnv_reset(conv.get());
  ucnv_fromUChars(conv.get(), out.data(), size, source.getBuffer(), source.length(), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

// Bytes in the code page as UTF-8, or nullopt when they are not valid text in it.
std::optional<std::string> decode(std::string_view bytes, const std::string& code_page) {
  if (bytes.empty()) return std::string();
  ConverterPtr conv = strict_converter(code_page);
  if (!conv) return std::nullopt;
  const auto length = static_cast<int32_t>(bytes.size());
  UErrorCode status = U_ZERO_ERROR;
  const int32_t size = ucnv_toUChars(conv.get(), nullptr, 0, bytes.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString unicode;
  UChar* buffer = unicode.getBuffer(size + 1);
  status = U_ZERO_ERROR;
  ucnv_reset(conv.get());
  const int32_t written = ucnv_toUChars(conv.get(), buffer, size + 1, bytes.data(), length, &status);
  unicode.releaseBuffer(U_SUCCESS(status) ? written : 0);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace quindle::codepage
