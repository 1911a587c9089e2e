/*
 * Reads one streamed chat chunk in a single forward pass, without building a JSON tree. It takes
 * only plain text chunks: errors, tool calls, usage figures, repeated known members, surrogate
 * escapes and very deep nesting make it return false, which leaves the payload to the general
 * parser. Scanner's readers start with pos_ on the first character of their value and leave it
 * just past the end, and a false from one is passed straight up. After a false, `out` may be half
 * filled and must not be used.
 */
#include "core/engine/chunk_scan.h"

#include <cstdint>

namespace quindle::engine {

namespace {

// Deeper values are rare enough in text chunks to leave to the general parser.
constexpr int MAX_DEPTH = 32;
// Longer numbers may overflow a double, which the general parser rejects.
constexpr std::size_t kMaxNumberLength = 40;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Wider than JSON's own white space by vertical tab and form feed; accepted only around the whole
// payload, not inside it.
bool line_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough: cp comes from four hex digits, so it is at most 0xFFFF, and surrogates
// are refused before the call.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n = 0;
  // Narrowing the second byte shuts out overlong forms and values past U+10FFFF without decoding.
  // E0 9F BF would be U+07FF, which fits two bytes, so after E0 the second byte must be at least
  // A0. Lead bytes C0 and C1 could only start overlong forms.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Serves one payload: pos_ only moves forward and seen_ is not reset.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool chunk(PlainChunk& out) {
    while (pos_ < s_.size() && line_space(s_[pos_])) ++pos_;
    if (!object([&](std::string_view key) { return top_member(key, out); })) return false;
    while (pos_ < s_.size() && line_space(s_[pos_])) ++pos_;
    // Anything after the closing brace makes the chunk not plain.
    if (pos_ != s_.size()) return false;
    out.reasoning_member = "reasoning_content";
    // An empty or null `reasoning_content` gives way to `reasoning`, even if that is empty too;
    // reasoning_member then names the latter.
    if (out.reasoning.empty()) {
      out.reasoning.swap(reasoning_);
      out.reasoning_member = "reasoning";
    }
    return true;
  }

 private:
  // Bits of seen_. One flat set serves all levels because only the first choice and its delta are
  // read by name; later choices are merely skipped and set no bits.
  enum Seen : unsigned { choices = 1, usage = 2, delta = 4, finish = 8, content = 16, reasoning_content = 32,
                         reasoning = 64, tool_calls = 128 };

  bool first_use(Seen member) {
    if (seen_ & member) return false;
    seen_ |= member;
    return true;
  }

  bool top_member(std::string_view key, PlainChunk& out) {
    if (key == "choices") return first_use(choices) && choice_list(out);
    // A chunk that carries real usage figures is refused.
    if (key == "usage") return first_use(usage) && literal("null");
    if (key == "error") return false;
    // A chunk of type "error" is an error report: left to the general parser.
    if (key == "object" && peek() == '"') return string(&object_) && object_ != "error";
    return skip_value(0);
  }

  bool choice_list(PlainChunk& out) {
    if (peek() == 'n') return literal("null");
    if (!take('[')) return false;
    space();
    // An empty list, like a null one, leaves had_choices false.
    if (take(']')) return true;
    out.had_choices = true;
    if (peek() != '{') return false;
    if (!object([&](std::string_view key) { return choice_member(key, out); })) return false;
    // Choices after the first are checked for form, but their text is dropped.
    for (;;) {
      space();
      if (take(']')) return true;
      if (!take(',') || !skip_value(1)) return false;
    }
  }

  bool choice_member(std::string_view key, PlainChunk& out) {
    if (key == "delta") {
      if (!first_use(delta)) return false;
      if (peek() == 'n') return literal("null");
      return object([&](std::string_view k) { return delta_member(k, out); });
    }
    if (key == "finish_reason") {
      if (!first_use(finish)) return false;
      if (peek() != '"') return skip_value(2);
      // Ending on tool calls closes the reasoning: left to the general parser.
      return string(&finish_) && finish_ != "tool_calls";
    }
    return skip_value(2);
  }

  bool delta_member(std::string_view key, PlainChunk& out) {
    if (key == "content") return first_use(content) && text_or_null(out.content);
    if (key == "reasoning_content") return first_use(reasoning_content) && text_or_null(out.reasoning);
    if (key == "reasoning") return first_use(reasoning) && text_or_null(reasoning_);
    if (key == "tool_calls") return first_use(tool_calls) && literal("null");
    return skip_value(3);
  }

  bool text_or_null(std::string& into) {
    // Null writes nothing, so `into` keeps the empty value it had from the start.
    if (peek() == 'n') return literal("null");
    return peek() == '"' && string(&into);
  }

  // An object whose member values `on_member` reads; the name must need no decoding.
  template <typename OnMember>
  bool object(OnMember on_member) {
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      const std::size_t start = pos_ + 1;
      if (peek() != '"' || !string(nullptr)) return false;
      // string() has left pos_ past the closing quote. For "id" with its opening quote at 5, start
      // is 6 and pos_ is 9, which gives length 2.
      const std::string_view key = s_.substr(start, pos_ - 1 - start);
      if (key.find('\\') != std::string_view::npos) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!on_member(key)) return false;
      space();
      if (take('}')) return true;
      // The next round demands a quote, so a comma before the closing brace fails.
      if (!take(',')) return false;
    }
  }

  // Validates any value; only its well-formedness matters.
  bool skip_value(int depth) {
    if (depth > MAX_DEPTH) return false;
    space();
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{':
        return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[': {
        ++pos_;
        space();
        if (take(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          space();
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Also catches stray characters and the end of input, since number() fails without a
        // digit.
        return number();
    }
  }

  // The string whose opening quote is at pos_, decoded into `into` when given.
  bool string(std::string* into) {
    if (into) into->clear();
    ++pos_;  // the opening quote
    // Plain bytes are copied in runs, not singly. For a\nb the backslash flushes "a", the line
    // feed is added, run moves on to "b", and the closing quote flushes that.
    std::size_t run = pos_;  // start of bytes not yet copied
    const auto flush = [&] {
      if (into) into->append(s_.data() + run, pos_ - run);
    };
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      // JSON allows control characters in strings only as escapes.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(s_, pos_);
        if (n == 0) return false;
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      flush();
      if (pos_ + 1 >= s_.size()) return false;
      const char e = s_[pos_ + 1];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          if (pos_ + 6 > s_.size()) return false;
          std::uint32_t cp = 0;
          for (std::size_t k = pos_ + 2; k < pos_ + 6; ++k) {
            const int h = hex_value(s_[k]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(h);
          }
          // Surrogate pairs are joined in one place only: the general parser.
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          if (into) append_utf8(*into, cp);
          pos_ += 6;
          run = pos_;
          continue;
        }
        default:
          return false;
      }
      if (into) *into += plain;
      pos_ += 2;
      run = pos_;
    }
    // The payload ended inside the string.
    return false;
  }

  bool number() {
    const std::size_t start = pos_;
    take('-');
    // After a leading zero no further digit is taken, so 012 stops at the 1 and fails in the
    // caller, which expects a comma or a closing bracket.
    if (take('0')) {
    } else if (digits() == 0) {
      return false;
    }
    if (take('.') && digits() == 0) return false;
    // Exponents can overflow a double, which the general parser rejects.
    if (peek() == 'e' || peek() == 'E') return false;
    return pos_ - start <= kMaxNumberLength;
  }

  std::size_t digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - start;
  }

  bool literal(std::string_view word) {
    // A word cut off by the end of the payload compares unequal, and pos_ never passes the size,
    // so substr does not throw.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The '\0' given at the end matches no token the readers look for, so a truncated payload fails
  // without separate checks.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool take(char c) {
    if (peek() != c || pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  void space() {
    while (pos_ < s_.size() && json_space(s_[pos_])) ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  unsigned seen_ = 0;
  std::string finish_;
  std::string object_;
  std::string reasoning_;  // the `reasoning` member, used when `reasoning_content` is empty
};

}  // namespace

bool scan_plain_chunk(std::string_view payload, PlainChunk& out) {
  // Needed when `out` is reused: missing or null members write nothing, and old text would show
  // through.
  out.had_choices = false;
  out.reasoning.clear();
  out.content.clear();
  return Scanner(payload).chunk(out);
}

}  // namespace quindle::engine
