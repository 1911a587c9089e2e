// What the user and the model see of a tool server's tools: the names models call
// them by, a call's result made into bounded text, and the consent question.
#pragma once

#include "core/base/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::mcp {

// Longest name a model API takes for a tool.
inline constexpr std::size_t kMaxToolNameLength = 64;
// The most of one result a model is given, in characters.
inline constexpr std::size_t kDefaultResultLimit = 100000;

// `<server>__<tool>` with every character outside A-Z a-z 0-9 _ - made '_'; a name
// longer than 64 characters is cut and ends in a short hash of the whole name, so
// two long names stay apart.
std::string exposed_name(std::string_view server, std::string_view tool);

struct Image {
  std::string mime_type;
  std::size_t bytes = 0;
  std::string data_base64;
};

struct ShapedResult {
  std::string text;  // for the model: bounded, "ERR: " first for a tool's own failure
  bool is_error = false;
  std::vector<Image> images;  // for the user's eyes (the trace draws PNG and GIF)
};

// Text parts joined; `structuredContent` as JSON text when there is no text; an
// image as "[image image/png, 1234 bytes]"; embedded resources' text; the whole
// bounded to `limit` characters.
ShapedResult shape_result(const json& result, std::size_t limit = kDefaultResultLimit);

// `text` when it has at most `limit` characters; otherwise its head and tail with a
// note of how much was dropped between them, `limit` characters in all at most.
std::string bound_text(std::string_view text, std::size_t limit);

// The number of bytes a base64 text decodes to.
std::size_t base64_decoded_size(std::string_view base64);

struct ToolHints {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
};

// A call's arguments as the user is shown them: indented JSON, a very long value cut
// with its size shown.
std::string consent_arguments(const json& arguments);

// The question put to the user before a call: server, tool, the arguments in full as
// indented JSON (a very long value cut, its size shown) and the server's hints.
std::string consent_question(std::string_view server, std::string_view tool, const json& arguments,
                             const ToolHints& hints);

// What the model is told when the user refused a call.
inline constexpr std::string_view kRefusalText = "BLOCKED_BY_USER: 用户拒绝调用该工具，请勿重试。";

}  // namespace quindle::mcp
