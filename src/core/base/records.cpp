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
