// JSON helpers: one order-keeping JSON type and the text forms the system writes.
#pragma once

#include "core/base/json_object.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quindle {

// Member order must survive every read and write, so objects keep insertion order;
// members are found through an index, as files and replies may hold many of them.
using json = nlohmann::basic_json<json_detail::IndexedObject>;

namespace jsonutil {

// Deepest nesting of arrays and objects that parse() accepts. Copying and printing a
// value recurse once per level, so deeper input would exhaust the stack.
inline constexpr int MAX_DEPTH = 256;
// Largest JSON file the system reads; a bigger one is treated as malformed.
inline constexpr std::size_t MAX_FILE_BYTES = 16u << 20;

// Parses without throwing; nullopt for malformed text (invalid UTF-8 included) and
// for text nested deeper than MAX_DEPTH.
std::optional<json> parse(std::string_view text);

// Compact text the model reads back: ", " between members and elements, ": " after
// keys, non-ASCII as itself (invalid UTF-8 replaced by U+FFFD).
std::string dump_readable(const json& value);

// Compact ASCII text with \u escapes, "," and ":" separators without blanks
// (request bodies for model servers).
std::string dump_ascii(const json& value);

// File form: two-space indent, ": " after keys, non-ASCII as itself, no final line break.
std::string dump_file(const json& value);

// Tolerant getters: a missing member or one of another type reads as the default.
std::string get_string(const json& object, std::string_view key, std::string_view fallback = "");
bool get_bool(const json& object, std::string_view key, bool fallback = false);
const json* get_member(const json& object, std::string_view key);

}  // namespace jsonutil
}  // namespace quindle
