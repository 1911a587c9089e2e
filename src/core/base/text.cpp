/*
 * Walks UTF-8 text one code point at a time. Nearly all functions here rest on decode_at, which
 * moves the index forward by at least one byte on any input, so the loops end and bad bytes come
 * out as U+FFFD. append_utf8 goes the other way. Functions that return a slice of their input as a
 * string pass it through sanitize_utf8 first, while trim_view hands back the caller's own bytes
 * and so relies on them being valid. White space, digits, case and width come from ICU's tables.
 * No state is kept between calls.
 */
#include "core/base/text.h"

#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <limits>

namespace quindle::text {

namespace {

// Decodes one code point at s[i]; on an invalid sequence yields U+FFFD and skips one byte.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // `extra` counts the continuation bytes to come, and `min` is the smallest code point that needs
  // this length. E2 82 AC starts with cp = 2, becomes 0x82 after the second byte and 0x20AC after
  // the third.
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3; cp = b0 & 0x07; min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    // A missing or wrong continuation byte gives up only the lead byte, so a good character right
    // behind it survives: E2 82 41 decodes as U+FFFD, U+FFFD, 'A'.
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  // Bits that fit the pattern may still be no character: C0 80 decodes to 0, below its minimum of
  // 0x80, so it is refused as overlong. Surrogates and values past U+10FFFF go the same way.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i = j;
  return cp;
}

// Does no checking: cp must be a code point other than a surrogate, up to U+10FFFF. decode_at
// returns nothing else, but to_utf8 passes on whatever its caller gives.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  // Enough for valid input; each bad byte grows to the three bytes of U+FFFD, so the result can be
  // longer than the input.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    const char32_t cp = decode_at(bytes, i);
    if (cp == 0xFFFD && !(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, cp);
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string visible_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      ++i;
      if ((byte >= 0x20 && byte != 0x7F) || byte == '\n' || byte == '\t') {
        // Most text is a run of such characters: taken whole.
        std::size_t end = i;
        while (end < s.size()) {
          const auto next = static_cast<unsigned char>(s[end]);
          if (next >= 0x80 || next == 0x7F || (next < 0x20 && next != '\n' && next != '\t')) break;
          ++end;
        }
        // `i` already stands past the first character of the run, hence the start at i - 1.
        out.append(s.substr(i - 1, end - i + 1));
        i = end;
      } else if (byte == '\r' && i < s.size() && s[i] == '\n') {
        // A line end written the Windows way moves nothing.
      } else {
        // A carriage return without a line feed after it lands here too: 0x2400 + 0x0D is U+240D.
        // DEL lies outside that row and has its own picture.
        append_utf8(out, byte == 0x7F ? char32_t{0x2421} : char32_t{0x2400} + byte);
      }
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decode_at(s, i);
    // ASCII was dealt with above and overlong forms decode as U+FFFD, so `cp <= 0x9F` can only
    // mean 0x80 to 0x9F here.
    const bool hidden = cp <= 0x9F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if (hidden) {
      char name[16];
      std::snprintf(name, sizeof name, "<U+%04X>", static_cast<unsigned>(cp));
      out += name;
    } else if (cp == 0xFFFD && i - start == 1) {
      append_utf8(out, cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < size) {
    if (data[i] < 0x80) {  // ASCII fast path: most text is ASCII
      ++i;
      continue;
    }
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c negative when it is ill-formed.
    U8_NEXT(data, i, size, c);
    if (c < 0) return false;
  }
  return true;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out += decode_at(utf8, i);
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::string to_utf8(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string trim_left(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    // `next` is a scratch index: `i` must stay at the start of the first character that is kept. A
    // bad byte reads as U+FFFD, which is not white space, so it ends the trimming.
    if (!is_white_space(decode_at(s, next))) break;
    i = next;
  }
  return sanitize_utf8(s.substr(i));
}

std::string trim_right(std::string_view s) {
  // Walk forward, remembering where the last non-blank code point ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = decode_at(s, i);
    if (!is_white_space(cp)) end = i;
  }
  return sanitize_utf8(s.substr(0, end));
}

// The inner call has already replaced bad bytes, so the outer one works on valid text.
std::string trim(std::string_view s) { return trim_right(trim_left(s)); }

std::string_view trim_view(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(s, next))) break;
    begin = next;
  }
  // Backwards, the start of a character is found by stepping over continuation bytes. For "a"
  // followed by E3 80 80, start goes from 3 to 1, U+3000 is decoded there, and end drops from 4 to
  // 1.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_white_space(decode_at(s, next))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

void trim_in_place(std::string& s) {
  // trim_view steps back by continuation bytes and needs valid text; anything else takes the
  // copying way, which also repairs it.
  if (!is_valid_utf8(s)) {
    s = trim(s);
    return;
  }
  const std::string_view kept = trim_view(s);
  // `kept` points into s, so its offset must be taken before s changes. The tail goes first
  // because erasing the head would shift the offsets: "  ab " has begin 2 and size 2, so erase(4)
  // comes before erase(0, 2).
  const std::size_t begin = static_cast<std::size_t>(kept.data() - s.data());
  s.erase(begin + kept.size());
  s.erase(0, begin);
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(decode_at(s, i))) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  const std::string clean = sanitize_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(clean);
  // The root locale keeps the result the same for all users; under Turkish rules "I" would become
  // a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  // Only the advance of i matters here; a byte that cannot be decoded counts as one.
  for (std::size_t i = 0; i < s.size(); ++n) decode_at(s, i);
  return n;
}

std::size_t display_width(char32_t c) {
  if (c == 0 || c == 0x200D) return 0;
  const int category = u_charType(static_cast<UChar32>(c));
  // The tests for zero width must come before the East Asian one, since some combining marks, such
  // as U+3099, are classed as wide as well.
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  if (c >= 0xFE00 && c <= 0xFE0F) return 0;  // variation selectors
  const int east_asian = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  // Needed beside the East Asian property: regional indicators, for one, are shown as emoji but
  // are not classed as wide.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  // Widths add up by code point, so two wide emoji joined by U+200D count four columns.
  for (std::size_t i = 0; i < s.size();) width += display_width(decode_at(s, i));
  return width;
}

std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops at the end of the text when n is larger than its length. The cut falls between code
  // points, so it may part a letter from its combining mark.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) decode_at(s, i);
  return sanitize_utf8(s.substr(0, i));
}

std::optional<unsigned long long> decimal_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
  unsigned long long value = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = decode_at(s, i);
    if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    const auto digit = static_cast<unsigned long long>(u_charDigitValue(static_cast<UChar32>(cp)));
    // The test is made before multiplying, so nothing wraps. With 1844674407370955161 so far, a 5
    // still fits and gives the maximum exactly, while a 6 saturates. Once at the maximum the value
    // stays there, but the loop goes on, so a later non-digit still yields nullopt.
    value = (value > (kMax - digit) / 10) ? kMax : value * 10 + digit;
  }
  return value;
}

std::string ascii_digits(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = decode_at(s, i);
    if (cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp)));
    } else {
      // ASCII digits pass unchanged through here, as do other characters; bad bytes are written as
      // U+FFFD, so the result is valid UTF-8.
      append_utf8(out, cp);
    }
  }
  return out;
}

std::filesystem::path to_path(std::string_view utf8) {
  try {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  } catch (const std::exception&) {
    // Windows converts to UTF-16 and refuses invalid UTF-8; elsewhere the bytes are kept.
    const std::string clean = sanitize_utf8(utf8);
    return std::filesystem::path(std::u8string(clean.begin(), clean.end()));
  }
}

std::string from_path(const std::filesystem::path& path) {
  try {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
  } catch (const std::exception&) {
    // A Windows name with a lone surrogate has no UTF-8 form.
    return sanitize_utf8(path.string());
  }
}

}  // namespace quindle::text
