/*
 * Turns what a tool server supplies into forms others can take: a tool name within a fixed
 * alphabet and length, a call's result flattened to one bounded string plus its images, and a
 * readable question for the user. The functions share no mutable state, so they need no order of
 * calls. shape_result gathers text parts and bracketed labels, joins them and sends the outcome
 * through bound_text; consent_question builds on consent_arguments, which cuts long strings before
 * the JSON is printed.
 */
#include "core/agent/mcp/shaping.h"

#include "core/base/text.h"

#include <algorithm>
#include <deque>
#include <vector>

#include <cstdint>
#include <cstdio>

namespace quindle::mcp {

namespace {

// A string argument longer than this is cut in the consent question.
constexpr std::size_t kLongValue = 2000;

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Gives eight hex digits, zero-padded, so the suffix made in exposed_name has a fixed width; empty
// input yields the start value, 811c9dc5.
std::string short_hash(std::string_view s) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  // Read as unsigned: a signed char of 0x80 or above would be sign-extended and disturb the upper
  // 24 bits of the hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

// Byte offset where the last `n` code points of `s` begin.
std::size_t tail_start(std::string_view s, std::size_t n) {
  std::size_t pos = s.size();
  // Each round steps back one byte and then over UTF-8 continuation bytes (10xxxxxx), so the
  // offset lands on a lead byte. For "aé", three bytes, and n = 1 it goes 3, 2, 1. When n exceeds
  // the length of the text it stops at 0.
  while (n > 0 && pos > 0) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    --n;
  }
  return pos;
}

std::string size_text(std::size_t bytes) { return std::to_string(bytes) + " bytes"; }

// Recurses through arrays and objects and builds a copy; numbers, booleans, null, short strings
// and object keys come back unchanged. A string of 2500 characters becomes its first 2000 followed
// by "… [2500 characters in all]", so a cut value ends up slightly longer than kLongValue.
json cut_long_values(const json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const std::size_t length = text::length(s);
    if (length <= kLongValue) return value;
    return text::cut(s, kLongValue) + "… [" + std::to_string(length) + " characters in all]";
  }
  if (value.is_array() || value.is_object()) {
    json copy = value.is_array() ? json::array() : json::object();
    if (value.is_array()) {
      for (const auto& item : value) copy.push_back(cut_long_values(item));
    } else {
      for (const auto& [key, item] : value.items()) copy[key] = cut_long_values(item);
    }
    return copy;
  }
  return value;
}

}  // namespace

std::string exposed_name(std::string_view server, std::string_view tool) {
  std::string name = std::string(server) + "__" + std::string(tool);
  const std::string original = name;
  for (char& c : name) {
    // Goes byte by byte, so a two-byte UTF-8 letter becomes two underscores. The name is plain
    // ASCII afterwards, and the resize below cannot split a character.
    if (!name_char(c)) c = '_';
  }
  if (name.size() > kMaxToolNameLength) {
    // 64 - 9 leaves 55 characters; '_' and eight hash digits bring the name back to exactly 64.
    // The hash covers the name before replacement, so differences lost to '_' or to the cut still
    // count.
    name.resize(kMaxToolNameLength - 9);
    name += "_" + short_hash(original);
  }
  return name;
}

std::size_t base64_decoded_size(std::string_view base64) {
  // Every four characters carry three bytes; padding carries none.
  std::size_t chars = 0;
  for (char c : base64) {
    if (c != '=' && c != '\n' && c != '\r' && c != ' ') ++chars;
  }
  // Multiplying before dividing keeps a partial last group: "QUI=" has three counted characters,
  // and 9 / 4 gives 2 bytes.
  return chars * 3 / 4;
}

std::string bound_text(std::string_view text, std::size_t limit) {
  const std::size_t length = text::length(text);
  if (length <= limit) return std::string(text);
  std::string note = "\n[… " + std::to_string(length) + " characters in all; the middle was left out …]\n";
  const std::size_t note_length = text::length(note);
  // With no room for the note and at least one character of text, a plain cut keeps the result
  // within the limit.
  if (limit <= note_length) return text::cut(text, limit);
  // The note counts against the limit. With 5000 characters and a limit of 1000 the note takes 55,
  // leaving 945: 630 for the head and 315 for the tail. The tail is the remainder rather than a
  // second division, so rounding loses nothing.
  const std::size_t keep = limit - note_length;
  const std::size_t head = keep * 2 / 3;
  const std::size_t tail = keep - head;
  std::string out = text::cut(text, head);
  out += note;
  out.append(text.substr(tail_start(text, tail)));
  return out;
}

ShapedResult shape_result(const json& result, std::size_t limit) {
  ShapedResult shaped;
  shaped.is_error = jsonutil::get_bool(result, "isError");
  // Texts by reference where they lie in the result (one can be tens of megabytes):
  // a result of one text is bounded without a copy of the whole.
  std::vector<std::string_view> parts;
  // A deque, because push_back leaves its existing elements in place. In a vector, growth would
  // move the strings and leave the views in `parts` dangling.
  std::deque<std::string> labels;
  const auto add = [&parts](std::string_view part) { parts.push_back(part); };
  const auto add_label = [&parts, &labels](std::string label) {
    labels.push_back(std::move(label));
    parts.push_back(labels.back());
  };
  const json* content = jsonutil::get_member(result, "content");
  if (content && content->is_array()) {
    for (const json& item : *content) {
      const std::string type = jsonutil::get_string(item, "type");
      if (type == "text") {
        // By reference: a result's text can be tens of megabytes.
        if (const json* part = jsonutil::get_member(item, "text"); part && part->is_string()) {
          add(part->get_ref<const std::string&>());
        }
      } else if (type == "image" || type == "audio") {
        Image image;
        image.mime_type = jsonutil::get_string(item, "mimeType", type == "image" ? "image" : "audio");
        image.data_base64 = jsonutil::get_string(item, "data");
        image.bytes = base64_decoded_size(image.data_base64);
        add_label("[" + type + " " + image.mime_type + ", " + size_text(image.bytes) + "]");
        // The label is built first because this moves the image away. Audio leaves just its label
        // in the text.
        if (type == "image") shaped.images.push_back(std::move(image));
      } else if (type == "resource") {
        const json* resource = jsonutil::get_member(item, "resource");
        if (!resource) continue;
        if (const json* inner = jsonutil::get_member(*resource, "text"); inner && inner->is_string()) {
          add(inner->get_ref<const std::string&>());
        } else {
          const std::string blob = jsonutil::get_string(*resource, "blob");
          add_label("[resource " + jsonutil::get_string(*resource, "uri") + " " +
              jsonutil::get_string(*resource, "mimeType", "application/octet-stream") + ", " +
              size_text(base64_decoded_size(blob)) + "]");
        }
      } else if (type == "resource_link") {
        add_label("[resource link " + jsonutil::get_string(item, "uri") + "]");
      }
    }
  }
  // Also true when there are no parts at all. Labels are never empty, so a single image is enough
  // to keep structuredContent out of the text.
  const bool empty = std::all_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); });
  if (empty) {
    parts.clear();
    if (const json* structured = jsonutil::get_member(result, "structuredContent"); structured && !structured->is_null()) {
      add_label(jsonutil::dump_readable(*structured));
    }
  }
  // A failure takes the longer path even with one part, since it needs the "ERR: " prefix.
  if (parts.size() == 1 && !shaped.is_error) {
    shaped.text = bound_text(parts.front(), limit);
    return shaped;
  }
  std::string text;
  for (const auto part : parts) {
    if (!text.empty()) text += '\n';
    text.append(part);
  }
  // The prefix goes on before bounding, so it counts against the limit and sits in the head, the
  // end that a cut preserves.
  if (shaped.is_error) text = "ERR: the tool reported a failure: " + (text.empty() ? std::string("(no details)") : text);
  shaped.text = bound_text(text, limit);
  return shaped;
}

std::string consent_arguments(const json& arguments) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw,
  // and the question could not be shown.
  return cut_long_values(arguments).dump(2, ' ', false, json::error_handler_t::replace);
}

std::string consent_question(std::string_view server, std::string_view tool, const json& arguments,
                             const ToolHints& hints) {
  std::string question = "The tool server \"" + std::string(server) + "\" asks to run its tool \"" +
                         std::string(tool) + "\".\n\nArguments:\n";
  question += consent_arguments(arguments);
  std::string hint_text;
  // The outer test asks whether the server gave the hint, the inner one what it said. read_only =
  // false with destructive = true reads "may change things, destructive"; with neither given, the
  // sentence is left out.
  if (hints.read_only) hint_text += *hints.read_only ? "read-only" : "may change things";
  if (hints.destructive) {
    hint_text += hint_text.empty() ? "" : ", ";
    hint_text += *hints.destructive ? "destructive" : "not destructive";
  }
  if (!hint_text.empty()) question += "\n\nThe server describes this tool as: " + hint_text + " (its own claim, not checked)";
  return question;
}

}  // namespace quindle::mcp
