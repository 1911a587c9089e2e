/*
 * Turns an HTTP body into server-sent events and puts HTTP answers into words for error messages.
 * read_events gathers lines into one StreamEvent and hands it to the callback at a blank line, or
 * at the end of the body if data is still pending. describe_http_error builds on status_text and
 * consumes the body, so a caller that needs the body itself must read it first.
 */
#include "core/agent/mcp/http_shared.h"

#include "core/base/json.h"
#include "core/base/text.h"

#include <algorithm>
#include <cctype>

namespace quindle::mcp {

namespace {
constexpr std::size_t kErrorBodyBytes = 4096;
}  // namespace

StreamEnd read_events(http::Response& response, std::size_t max_event_bytes,
                      const std::function<bool(StreamEvent& event)>& on_event) {
  std::string line;
  StreamEvent event;
  for (;;) {
    const auto status = response.read_line(line, max_event_bytes);
    if (status == http::ReadStatus::failed) {
      // A failed read covers both an overlong line and a broken connection. The length read so far
      // or the word "longer" in the error text tells them apart, so this depends on that wording.
      const bool too_long = line.size() >= max_event_bytes || response.error().find("longer") != std::string::npos;
      return too_long ? StreamEnd::too_long : StreamEnd::broke;
    }
    const bool finished = status == http::ReadStatus::end;
    if (finished || line.empty()) {
      // A lone empty `data:` line leaves "\n" here, so it still counts as an event, with empty
      // data.
      if (!event.data.empty()) {
        event.data.pop_back();  // the line feed after the last data line
        if (!on_event(event)) return StreamEnd::stopped;
      }
      event.data.clear();
      event.type.clear();
      if (finished) return StreamEnd::ended;
      continue;
    }
    if (line.starts_with("data:")) {
      std::string_view value(line);
      value.remove_prefix(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // The bound covers the whole event, since many short lines could otherwise add up without
      // limit.
      if (event.data.size() + value.size() >= max_event_bytes) return StreamEnd::too_long;
      event.data.append(value);
      event.data += '\n';
    } else if (line.starts_with("event:")) {
      event.type = text::trim(std::string_view(line).substr(6));
    }
    // id:, retry: and comments need nothing from us.
  }
}

std::string media_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // For a blank type find_last_not_of gives npos, and npos + 1 is 0, so the whole text is erased.
  type.erase(type.find_last_not_of(" \t") + 1);
  type.erase(0, type.find_first_not_of(" \t"));
  return type;
}

std::string status_text(const http::Response& response) {
  std::string text = "HTTP " + std::to_string(response.status());
  if (response.reason() && !response.reason()->empty()) text += " " + *response.reason();
  return text;
}

// What an HTTP error answer says, briefly: the JSON-RPC error message when there is one.
std::string describe_http_error(http::Response& response) {
  std::string body;
  response.read_all(body, kErrorBodyBytes);
  std::string text = "the server answered " + status_text(response);
  if (response.status() == 401 || response.status() == 403) {
    return text + ": it refused the credentials (check the server's headers in mcp.json)";
  }
  if (const auto parsed = jsonutil::parse(body)) {
    if (const json* error = jsonutil::get_member(*parsed, "error"); error && error->is_object()) {
      const std::string message = jsonutil::get_string(*error, "message");
      if (!message.empty()) return text + ": " + text::cut(message, 200);
    }
  }
  return text;
}

}  // namespace quindle::mcp
