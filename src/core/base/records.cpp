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
    case FailureKind::http_status:
      switch (failure.status) {
        case 502:
        case 503:
        case 504: return "fail_http_busy";
        case 429: return "fail_http_rate";
        case 401:
        case 403: return "fail_http_key";
        case 400: return "fail_http_request";
        default: return "fail_http";
      }
    case FailureKind::stream: return "fail_stream";
    case FailureKind::bad_response: return "fail_bad_response";
    case FailureKind::not_json: return "fail_not_json";
    case FailureKind::external_program: return "fail_external";
    case FailureKind::too_long: return "fail_too_long";
    case FailureKind::internal: return "fail_internal";
  }
  return "";
}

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

json ToolCall::wire_record() const {
  json fn = json::object();
  fn["name"] = name;
  fn["arguments"] = jsonutil::dump_readable(arguments);
  json record = json::object();
  record["id"] = id;
  record["type"] = "function";
  record["function"] = std::move(fn);
  return record;
}

}  // namespace quindle
