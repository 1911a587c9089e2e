#include "core/base/json.h"

namespace quindle::jsonutil {

namespace {

// True when brackets outside strings nest deeper than the limit. Cheaper than a
// parse, and it runs first so the parser never builds a value too deep to copy.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<json> parse(std::string_view text) {
  if (nests_too_deep(text)) return std::nullopt;
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

void dump_readable_into(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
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
