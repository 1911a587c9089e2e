// HTTP client on libcurl: one request at a time per Response, body read on demand
// (whole or line by line), every network wait bounded, closable from another thread.
#pragma once

#include "core/base/records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle::http {

// Header names and values in the order they are sent (or were received).
using Headers = std::vector<std::pair<std::string, std::string>>;

// Longest body line read_line() hands out, and the largest body read_all() takes.
inline constexpr std::size_t MAX_LINE_BYTES = 16u << 20;
inline constexpr std::size_t MAX_BODY_BYTES = 16u << 20;

struct Request {
  std::string method = "GET";  // "GET" or "POST" (any other verb is sent as given)
  std::string url;             // http:// or https:// only
  Headers headers;
  std::string body;  // sent as is when non-empty or when the method is POST
  // Seconds allowed for each single wait on the network: connecting, sending, the
  // status line, each later read. A transfer that keeps moving is never cut off.
  double timeout = 180.0;
  // When set, every wait (opening and each later read) ends within a fraction of a
  // second after it is set, as a failure.
  const StopSignal* stop = nullptr;
  // Redirects with status 307 or 308 followed, with the same method and body; never
  // from https to http. Other redirects are returned as they are.
  int max_redirects = 0;
};

enum class ReadStatus {
  line,    // a line was read
  end,     // the body ended normally; nothing was read
  failed,  // the connection broke, a wait timed out, or the response was closed; see error()
};

// An open response: status line and headers received, body not yet read.
// Read from one thread; close() may be called from any thread at any time.
class Response final : public Closable {
 public:
  struct State;
  explicit Response(std::unique_ptr<State> state);
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  // The reason phrase as received ("" when the status line had none); nullopt when
  // the protocol carries none at all (HTTP/2 and later).
  const std::optional<std::string>& reason() const;
  // Response headers in arrival order, names as received.
  const Headers& headers() const;

  // Reads the next line of the body, without its line end: a line feed, a carriage
  // return, or both in that order. The last line of a body that does not end in a
  // line end is returned too. A line longer than `max_length` fails the read, so
  // memory held is at most that plus one network read.
  ReadStatus read_line(std::string& line, std::size_t max_length = MAX_LINE_BYTES);
  // Reads the rest of the body. Returns end on success, failed otherwise (body then
  // holds what arrived); a body longer than `max_length` fails.
  ReadStatus read_all(std::string& body, std::size_t max_length = MAX_BODY_BYTES);
  // The value of the first response header of that name (any case), or "".
  std::string header(std::string_view name) const;
  // Description of the failure after a read returned failed.
  std::string error() const;

  // Thread-safe: ends a blocked read at once (it returns failed) and releases the
  // connection. Later reads fail. Calling it again does nothing.
  void close() override;

 private:
  std::unique_ptr<State> state_;
};

// While a guard lives, every response read on its thread calls `hook` before each
// read from the network, so the caller can pass on what it holds back: the console
// writes a stream once per network read and never keeps text back while it waits.
// Guards nest; the inner hook holds until it ends.
class BeforeWait {
 public:
  explicit BeforeWait(std::function<void()> hook);
  ~BeforeWait();
  BeforeWait(const BeforeWait&) = delete;
  BeforeWait& operator=(const BeforeWait&) = delete;

 private:
  std::function<void()> previous_;
};

enum class Outcome {
  ok,          // status below 400; response open, body unread
  http_error,  // status 400 or above; response open, body readable once
  failed,      // no response: bad address, name, connection, TLS, timeout...; see error
};

struct OpenResult {
  Outcome outcome = Outcome::failed;
  std::shared_ptr<Response> response;  // set for ok and http_error
  std::string error;                   // description, set for failed
  bool refused = false;                // failed: nothing listens at the address
  bool ok() const { return outcome == Outcome::ok; }
};

// Sends the request and waits for the status line and headers. Certificate checks
// are always on; proxies come from the environment; every compression libcurl can
// decode is offered and decoded.
OpenResult open(const Request& request);

// The whole exchange in one call: open, then read the body.
struct FetchResult {
  Outcome outcome = Outcome::failed;
  int status = 0;
  std::optional<std::string> reason;
  std::string body;   // for ok and http_error ("" for an error body that failed to read)
  std::string error;  // for failed (including a success body that failed to read)
  bool ok() const { return outcome == Outcome::ok; }
};
FetchResult fetch(const Request& request);

// `reference` (an absolute URL, an absolute path or a relative one) resolved against
// the http(s) URL `base` as a browser would; nullopt when it cannot be, or when the
// result lies on another origin (scheme, host or port) than `base`.
std::optional<std::string> resolve_same_origin(const std::string& base, const std::string& reference);

}  // namespace quindle::http
