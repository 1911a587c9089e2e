/*
 * Builds and reads the JSON objects that carry messages and tool calls, and supplies the words for
 * failures and endings. A failure becomes text in two steps: failure_key picks a string-table key,
 * and failure_words fills the pattern found under it. A ToolRecord is written by to_json and read
 * back by from_json; both spell the ending through ending_name, so changing one of its words makes
 * records stored earlier read as done.
 */
#include "core/base/records.h"

namespace quindle {

ChatMessage make_message(std::string_view role, std::string_view content) {
  ChatMessage m = json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

std::string message_role(const ChatMessage& message) { return jsonutil::get_string(message, "role"); }

std::string message_content(const ChatMessage& message) {
  return jsonutil::get_string(message, "content");
}

// Matches exact, lower-case names. A non-empty `backend` that matches nothing gives unknown, even
// when `type` holds a valid name.
Backend backend_of(const ModelConfig& model) {
  const std::string name = model.effective_backend();
  if (name == "builtin") return Backend::builtin;
  if (name == "external") return Backend::external;
  if (name == "openai") return Backend::openai;
  return Backend::unknown;
}

std::string_view failure_key(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::none: return "";
    case FailureKind::config: return "fail_config";
    case FailureKind::network: return "fail_network";
    case FailureKind::no_server: return "fail_no_server";
    case FailureKind::http_status:
      switch (failure.status) {
        case 502:
        case 503:
        case 504: return "fail_http_busy";
        case 429: return "fail_http_rate";
        case 401:
        case 403: return "fail_http_key";
        case 400: return "fail_http_request";
        // Any other status lands here, 500 and 404 among them.
        default: return "fail_http";
      }
    case FailureKind::stream: return "fail_stream";
    case FailureKind::bad_response: return "fail_bad_response";
    case FailureKind::not_json: return "fail_not_json";
    case FailureKind::external_program: return "fail_external";
    case FailureKind::too_long: return "fail_too_long";
    case FailureKind::context_too_long: return "fail_context";
    case FailureKind::internal: return "fail_internal";
  }
  return "";
}

// Works in one pass and never rescans what it inserts, so a "%d" inside the server's message stays
// literal. With status 503 and detail "busy", "HTTP %d: %s" gives "HTTP 503: busy". A "%" before
// any other character, or at the end, is copied as it is.
std::string failure_words(std::string_view pattern, const Failure& failure) {
  std::string out;
  out.reserve(pattern.size() + failure.detail.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      out += pattern[++i] == 's' ? failure.detail : std::to_string(failure.status);
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string_view ending_name(ToolEnding ending) {
  switch (ending) {
    case ToolEnding::done: return "done";
    case ToolEnding::failed: return "failed";
    case ToolEnding::declined: return "declined";
    case ToolEnding::stopped: return "stopped";
  }
  return "done";
}

std::string ToolRecord::bounded(std::string result) {
  if (result.size() <= RESULT_BOUND) return result;
  // For 20000 bytes, head is 8192 and tail starts at 11808, before either moves off a UTF-8
  // continuation byte.
  std::size_t head = RESULT_BOUND / 2, tail = result.size() - RESULT_BOUND / 2;
  // Cut between characters, never inside one.
  while (head > 0 && (static_cast<unsigned char>(result[head]) & 0xC0) == 0x80) --head;
  while (tail < result.size() && (static_cast<unsigned char>(result[tail]) & 0xC0) == 0x80) ++tail;
  // Counted after both cuts have moved, so it includes the bytes of split characters; 3616 in the
  // example above if neither moved.
  const std::string note = "\n[... " + std::to_string(tail - head) + " bytes left out ...]\n";
  return result.substr(0, head) + note + result.substr(tail);
}

std::string tool_subject(const json& arguments) {
  // The order decides: arguments with both "command" and "path" are shown by the command. A member
  // that is not a string is passed over.
  for (const char* member : {"command", "script", "path", "expression", "call", "question"}) {
    const json* value = jsonutil::get_member(arguments, member);
    if (value && value->is_string()) return value->get<std::string>();
  }
  return arguments.is_object() && arguments.empty() ? "" : jsonutil::dump_readable(arguments);
}

ToolCall ToolRecord::call() const { return ToolCall{id, tool, arguments}; }

json ToolRecord::to_json() const {
  json out = json::object();
  out["id"] = id;
  out["tool"] = tool;
  out["arguments"] = arguments;
  out["result"] = result;
  out["ending"] = ending_name(ending);
  out["ms"] = ms;
  return out;
}

// Only a tool name and a string result are required. Arguments that are not an object, or a time
// that is not an integer, leave the field's default.
std::optional<ToolRecord> ToolRecord::from_json(const json& stored) {
  if (!stored.is_object()) return std::nullopt;
  ToolRecord record;
  record.tool = jsonutil::get_string(stored, "tool");
  const json* result = jsonutil::get_member(stored, "result");
  if (record.tool.empty() || !result || !result->is_string()) return std::nullopt;
  record.id = jsonutil::get_string(stored, "id");
  if (const json* arguments = jsonutil::get_member(stored, "arguments"); arguments && arguments->is_object()) {
    record.arguments = *arguments;
  }
  record.result = result->get<std::string>();
  const std::string ending = jsonutil::get_string(stored, "ending");
  // `done` is not tried because it is the default, which an unknown word also keeps.
  for (ToolEnding e : {ToolEnding::failed, ToolEnding::declined, ToolEnding::stopped}) {
    if (ending == ending_name(e)) record.ending = e;
  }
  if (const json* ms = jsonutil::get_member(stored, "ms"); ms && ms->is_number_integer()) record.ms = ms->get<long long>();
  return record;
}

json ToolCall::wire_record() const {
  json fn = json::object();
  fn["name"] = name;
  // The protocol carries arguments as a string of JSON text, whereas to_json nests the object
  // itself.
  fn["arguments"] = jsonutil::dump_readable(arguments);
  json record = json::object();
  record["id"] = id;
  record["type"] = "function";
  record["function"] = std::move(fn);
  return record;
}

}  // namespace quindle
