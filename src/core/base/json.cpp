#include "core/base/json.h"
#include "core/base/json_take.h"

#include "core/base/text.h"

#include <cstring>

#include <algorithm>
#include <vector>

namespace quindle::jsonutil {

namespace {

// Builds the value as the library's own parser does, but moves every string and key
// out of the parser instead of copying it: a message holding a text of tens of
// megabytes is then never held twice. Refuses values nested deeper than MAX_DEPTH.
class Builder {
 public:
  explicit Builder(json& root) : root_(root) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return add(json(value)); }
  bool string(std::string& value) {
    if (wanted() && substitutes_) value = std::move((*substitutes_)[next_wanted_ - 1]);
    return add(json(std::move(value)));
  }
  bool binary(json::binary_t& value) { return add(json(std::move(value))); }
  bool key(std::string& name) {
    key_ = std::move(name);
    if (wanted()) wanted_key = true;
    return true;
  }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Only the innermost open container grows, so the pointers to the open ones stay valid.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[std::move(key_)];  // a repeated name keeps the last value, as the library's parser does
    slot = std::move(value);
    return &slot;
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (open_.size() >= static_cast<std::size_t>(MAX_DEPTH)) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // Counts strings and keys in text order; true for the next one of `wanted`.
  bool wanted() {
    const bool hit = wanted_ && next_wanted_ < wanted_->size() && (*wanted_)[next_wanted_] == strings_seen_;
    if (hit) ++next_wanted_;
    ++strings_seen_;
    return hit;
  }

  json& root_;
  std::vector<json*> open_;
  std::string key_;
  std::size_t strings_seen_ = 0;
  std::size_t next_wanted_ = 0;

 public:
  // For parse_taking: the numbers (ascending) of the strings it decodes itself, and
  // their decoded texts, which take the place of what the parser read.
  const std::vector<std::size_t>* wanted_ = nullptr;
  std::vector<std::string>* substitutes_ = nullptr;
  bool wanted_key = false;  // one of them is a member name
};

}  // namespace

std::optional<json> parse(std::string_view text) {
  json value;
  Builder builder(value);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return value;
}

namespace {

// Strings at least this long are decoded outside the parser.
constexpr std::size_t kLongString = 1u << 20;

struct LongString {
  std::size_t ordinal;  // among all strings and keys, in text order
  std::size_t open;     // position of the opening quote
  std::size_t close;    // position of the closing quote
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" at `at` (just after the backslash and the u), or -1.
long code_unit(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long unit = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = hex_digit(s[at + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Whether the body of a string (between its quotes) is what the parser accepts: UTF-8,
// no control characters, escapes it knows, surrogates in pairs.
bool valid_string_body(std::string_view body) {
  if (!text::is_valid_utf8(body)) return false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20) return false;
    if (c != '\\') continue;
    if (++i == body.size()) return false;
    const char e = body[i];
    if (std::strchr("\"\\/bfnrt", e) && e != '\0') continue;
    if (e != 'u') return false;
    const long unit = code_unit(body, i + 1);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    i += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u') return false;
      const long low = code_unit(body, i + 3);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
    }
  }
  return true;
}

void put_utf8(unsigned long cp, char*& out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes a valid string body to `out`, which may be the body's own buffer at or
// before the body: nothing decoded is longer than what it came from, so writing
// never overtakes reading. Returns the decoded length.
std::size_t decode_string_body(std::string_view body, char* out) {
  char* const start = out;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t escape = body.find('\\', i);
    const std::size_t run = (escape == std::string_view::npos ? body.size() : escape) - i;
    std::memmove(out, body.data() + i, run);
    out += run;
    i += run;
    if (i == body.size()) break;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u': {
        unsigned long cp = static_cast<unsigned long>(code_unit(body, i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<unsigned long>(code_unit(body, i + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        put_utf8(cp, out);
        break;
      }
      default: *out++ = e; break;  // " \ /
    }
  }
  return static_cast<std::size_t>(out - start);
}

// The strings of `text` at least kLongString long, in text order. A quote outside a
// string always opens one in JSON; in anything else the parse fails either way.
std::vector<LongString> long_strings(std::string_view text) {
  std::vector<LongString> found;
  std::size_t ordinal = 0;
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1), ++ordinal) {
    std::size_t close = at + 1;
    for (;;) {
      close = text.find_first_of("\"\\", close);
      if (close == std::string_view::npos) return found;  // unterminated: the parse fails
      if (text[close] == '"') break;
      close += 2;
    }
    if (close - at - 1 >= kLongString) found.push_back({ordinal, at, close});
    at = close;
  }
  return found;
}

}  // namespace

std::optional<json> parse_taking(std::string& text) {
  const auto found = long_strings(text);
  if (found.empty()) return parse(text);
  const auto body = [&text](const LongString& s) {
    return std::string_view(text).substr(s.open + 1, s.close - s.open - 1);
  };
  for (const auto& s : found) {
    if (!valid_string_body(body(s))) return std::nullopt;  // the parser would refuse it too
  }
  // The text without the long strings' bodies: what the parser reads.
  std::string skeleton;
  std::vector<std::size_t> wanted;
  std::size_t from = 0;
  for (const auto& s : found) {
    skeleton.append(text, from, s.open + 1 - from);
    from = s.close;
    wanted.push_back(s.ordinal);
  }
  skeleton.append(text, from, std::string::npos);

  // Parsed once without the long strings first: the text is decoded in place only
  // once the rest is known to be good.
  {
    json probe;
    Builder check(probe);
    check.wanted_ = &wanted;
    if (!json::sax_parse(skeleton.begin(), skeleton.end(), &check)) return std::nullopt;
    if (check.wanted_key) return parse(text);  // a long member name: rare enough for the plain way
  }
  std::vector<std::string> decoded(found.size());
  // The longest one is decoded last, in place: the others are read from the text first.
  std::size_t longest = 0;
  for (std::size_t k = 1; k < found.size(); ++k) {
    if (found[k].close - found[k].open > found[longest].close - found[longest].open) longest = k;
  }
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (k == longest) continue;
    decoded[k].resize(body(found[k]).size());
    decoded[k].resize(decode_string_body(body(found[k]), decoded[k].data()));
  }
  text.resize(decode_string_body(body(found[longest]), text.data()));
  decoded[longest] = std::move(text);

  json value;
  Builder builder(value);
  builder.wanted_ = &wanted;
  builder.substitutes_ = &decoded;
  json::sax_parse(skeleton.begin(), skeleton.end(), &builder);
  return value;
}

namespace {

// A text in quotes. Nearly every member name and most short values need no escape:
// those are copied as they are, the rest go through the library's printer.
void append_text(const std::string& key, std::string& out) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += key;
  out += '"';
}

void dump_readable_into(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_text(it.key(), out);
        out += ": ";
        dump_readable_into(it.value(), out);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        dump_readable_into(element, out);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      append_text(value.get_ref<const std::string&>(), out);
      break;
    default:
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_readable(const json& value) {
  std::string out;
  dump_readable_into(value, out);
  return out;
}

std::string dump_ascii(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string dump_file(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

const json* get_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string get_string(const json& object, std::string_view key, std::string_view fallback) {
  const json* member = get_member(object, key);
  if (member && member->is_string()) return member->get<std::string>();
  return std::string(fallback);
}

bool get_bool(const json& object, std::string_view key, bool fallback) {
  const json* member = get_member(object, key);
  if (member && member->is_boolean()) return member->get<bool>();
  return fallback;
}

}  // namespace quindle::jsonutil
