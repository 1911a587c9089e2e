// What both HTTP transports (Streamable HTTP and the older HTTP+SSE) share: reading
// server-sent events, media types, what an HTTP error answer says.
#pragma once

#include "core/platform/http.h"

#include <cstddef>
#include <functional>
#include <string>

namespace quindle::mcp {

// Server-sent events: `event:` and `data:` lines up to a blank line make one event.
struct StreamEvent {
  std::string type;  // "" when the event named none ("message" by default)
  std::string data;  // the data lines joined by line feeds
};

enum class StreamEnd {
  ended,     // the body ended
  stopped,   // the handler asked to stop
  too_long,  // an event grew past the bound
  broke,     // reading failed; see the response's error()
};

// Reads events until one of the StreamEnd cases; `on_event` returns false to stop.
// Events without data are skipped.
StreamEnd read_events(http::Response& response, std::size_t max_event_bytes,
                      const std::function<bool(StreamEvent& event)>& on_event);

// "text/event-stream; charset=utf-8" -> "text/event-stream"
std::string media_type(const std::string& content_type);

// "HTTP 404 Not Found"
std::string status_text(const http::Response& response);
// What an HTTP error answer says, briefly: the JSON-RPC error message when there is
// one. Reads the body.
std::string describe_http_error(http::Response& response);

}  // namespace quindle::mcp
