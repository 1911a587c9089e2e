/*
 * Turns model configurations, chat messages and tool calls into JSON and reads them back where
 * needed. A ModelConfig goes both ways, with from_json and to_json using the same member names, so
 * a field added to one must be added to the other or it is lost on the next round trip. Messages
 * stay JSON objects, built and read through small helpers.
 */
#include "core/records.h"

namespace quindle {

namespace {
// A missing member or one that is not an array gives an empty list. One item that is not a string
// empties the whole list, so a command never comes back with an argument silently left out.
std::vector<std::string> string_list(const json& object, std::string_view key) {
  std::vector<std::string> out;
  const json* member = jsonutil::get_member(object, key);
  if (!member || !member->is_array()) return out;
  for (const auto& item : *member) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}
}  // namespace

ModelConfig ModelConfig::from_json(const json& o) {
  using jsonutil::get_string;
  ModelConfig m;
  m.id = get_string(o, "id");
  m.name = get_string(o, "name");
  m.type = get_string(o, "type");
  m.backend = get_string(o, "backend");
  m.path = get_string(o, "path");
  m.command = string_list(o, "command");
  m.base_url = get_string(o, "base_url");
  m.api_key = get_string(o, "api_key");
  m.api_key_env = get_string(o, "api_key_env");
  m.model = get_string(o, "model");
  m.credits_token = get_string(o, "credits_token");
  m.credits_endpoint = get_string(o, "credits_endpoint");
  return m;
}

json ModelConfig::to_json() const {
  json o = json::object();
  o["id"] = id;
  o["name"] = name;
  o["type"] = type;
  o["backend"] = backend;
  o["path"] = path;
  o["command"] = command;
  o["base_url"] = base_url;
  o["api_key"] = api_key;
  o["api_key_env"] = api_key_env;
  o["model"] = model;
  o["credits_token"] = credits_token;
  o["credits_endpoint"] = credits_endpoint;
  return o;
}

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

// The arguments go through dump_readable instead of being nested as they are, and `type` is fixed.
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
