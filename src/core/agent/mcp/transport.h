// How JSON-RPC messages travel to a tool server and back: over a child's standard
// input and output, or over Streamable HTTP. Messages from the server arrive on the
// transport's own threads through the callbacks it was opened with.
#pragma once

#include "core/agent/mcp/config.h"
#include "core/base/json.h"
#include "core/base/records.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quindle::mcp {

// Largest message taken from a server; a longer one is dropped with a clear message.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;

struct TransportEvents {
  // Every well-formed message (response, request or notification).
  std::function<void(json message)> on_message;
  // A request of ours will get no answer through this transport (the HTTP exchange
  // for it failed or ended without one); `id` is the request's id. `session_expired`:
  // HTTP 404 on a session, so a new handshake may save it.
  std::function<void(const json& id, std::string problem, bool session_expired)> on_request_failed;
  // Something the server sent could not be used (a malformed line, an over-long
  // message): no single request can be blamed, so pending ones fail with `problem`.
  std::function<void(std::string problem)> on_fault;
  // A line that is not JSON-RPC (servers that print banners on their output): skipped;
  // a request that then times out says so.
  std::function<void(std::string line)> on_noise;
  // The connection is gone for good (the server exited): every pending request fails.
  std::function<void(std::string reason)> on_closed;
};

class Transport {
 public:
  virtual ~Transport() = default;

  enum class SendStatus {
    sent,    // on its way; the answer (if any) or its failure comes through the events
    failed,  // not sent; see error
  };
  struct SendResult {
    SendStatus status = SendStatus::failed;
    std::string error;
  };

  // Starts delivering through `events`. False with `error` when the transport cannot
  // start (for stdio: the program could not be run).
  virtual bool open(TransportEvents events, std::string& error) = 0;
  // Sends one message. `stop` ends a wait for the server within a fraction of a second.
  virtual SendResult send(const json& message, const StopSignal* stop) = 0;
  // Ends the exchange for request `id` at once (HTTP closes its response); stdio has
  // nothing to end.
  virtual void abandon(const json& id) { (void)id; }
  // The revision agreed, sent along on HTTP as MCP-Protocol-Version.
  virtual void set_protocol_version(const std::string& version) { (void)version; }
  // Forgets the HTTP session id before a new handshake.
  virtual void reset_session() {}
  // False once the server is gone (stdio: the child exited).
  virtual bool alive() { return true; }
  // Ends the connection: stdio closes the input, waits `grace`, then ends the
  // process tree; HTTP ends the session. Blocks until its threads are done.
  virtual void close(std::chrono::milliseconds grace) = 0;
  // Where the server's own messages go ("" when nowhere), for the /mcp listing.
  virtual std::string log_path() const { return {}; }
};

// A server started as a child (`command`, `args`, `env`, `cwd`), its error stream in
// `log_file`. Environment values must already have their secrets filled in.
std::unique_ptr<Transport> make_stdio_transport(const ServerConfig& server, const std::filesystem::path& log_file,
                                                std::size_t max_message_bytes = kMaxMessageBytes);

// A server at `url` with `headers` (secrets filled in), on Streamable HTTP; when the
// first request is refused with 400, 404 or 405 it tries the older HTTP+SSE transport.
std::unique_ptr<Transport> make_http_transport(const ServerConfig& server,
                                               std::size_t max_message_bytes = kMaxMessageBytes);

// A server at `url` on the older HTTP+SSE transport: a GET opens an event stream whose
// first event names where messages are POSTed; answers come on the stream. open()
// waits for that first event.
std::unique_ptr<Transport> make_sse_transport(const ServerConfig& server,
                                              std::size_t max_message_bytes = kMaxMessageBytes);

}  // namespace quindle::mcp
