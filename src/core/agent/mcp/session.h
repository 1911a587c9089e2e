// One JSON-RPC conversation with a tool server: the opening (the current revision's
// `server/discover` probe, falling back to the previous revision's `initialize`
// handshake), requests with time limits that progress extends, cancellation, the
// requests a server may send us, and the tool list.
#pragma once

#include "core/agent/mcp/transport.h"
#include "core/base/json.h"
#include "core/base/records.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::mcp {

// The stateless revision: no handshake, `_meta` on every request.
inline constexpr std::string_view kCurrentRevision = "2026-07-28";
// The revision the servers published today speak: `initialize` first.
inline constexpr std::string_view kPreviousRevision = "2025-11-25";

struct ToolInfo {
  std::string name;
  std::string title;
  std::string description;
  json input_schema = json::object();
  // The server's hints: shown to the user, never a reason to skip consent.
  std::optional<bool> read_only;
  std::optional<bool> destructive;
};

struct Reply {
  enum class Status {
    ok,         // `result` holds the result
    error,      // the server answered with a JSON-RPC error: `code`, `message`
    failed,     // no answer will come (the server exited, the exchange broke): `message`
    timed_out,  // no answer (or progress) within the time limit: `message`
    cancelled,  // the user stopped it; the server was told
  };
  Status status = Status::failed;
  json result;
  int code = 0;
  std::string message;
  bool session_expired = false;  // failed: the HTTP session ended (404)
  bool ok() const { return status == Status::ok; }
};

struct RequestOptions {
  std::chrono::milliseconds timeout{60000};
  const StopSignal* stop = nullptr;
  // When set, the request asks for progress; each notification restarts the time
  // limit and is handed here (its `params`), on a transport thread.
  std::function<void(const json& progress)> on_progress;
};

class Session {
 public:
  Session(std::string server_name, std::unique_ptr<Transport> transport);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the transport and opens the conversation within `limit`. False with
  // `error` set when the server cannot be started or does not answer.
  bool start(std::chrono::milliseconds limit, const StopSignal* stop, std::string& error);

  // The revision in use (after start).
  const std::string& revision() const { return revision_; }

  Reply request(const std::string& method, json params, const RequestOptions& options);

  // The server's tools, all pages. False with `error` set on failure.
  bool list_tools(std::vector<ToolInfo>& tools, std::chrono::milliseconds limit, std::string& error);

  // Set when the server announced a changed tool list; list_tools clears it.
  bool tools_changed() const { return tools_changed_.load(); }

  // False once the server is gone.
  bool alive();
  // Ends the conversation and the server (see Transport::close).
  void close(std::chrono::milliseconds grace);
  std::string log_path() const;
  const std::string& server_name() const { return server_name_; }

 private:
  struct Pending {
    std::optional<Reply> reply;
    std::atomic<bool> answered{false};  // `reply` is set; readable without the lock
    std::function<void(const json&)> on_progress;
    std::chrono::steady_clock::time_point last_activity;
  };

  Reply exchange(const std::string& method, json params, const RequestOptions& options);
  // Within `limit` from `started`; a time-out is said with `limit`, the figure the user set.
  bool handshake(std::chrono::steady_clock::time_point started, std::chrono::milliseconds limit,
                 const StopSignal* stop, std::string& error);
  void notify(const std::string& method, json params);
  json with_meta(json params, std::optional<long long> progress_token) const;

  void on_message(json message);
  void answer_server_request(const json& message);
  void fail_pending(const std::string& problem);
  void fail_one(const json& id, const std::string& problem, bool session_expired);

  std::string server_name_;
  std::unique_ptr<Transport> transport_;
  std::string revision_;

  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<long long, std::shared_ptr<Pending>> pending_;
  long long next_id_ = 1;
  std::string last_noise_;
  std::string gone_reason_;  // set once the connection is gone for good
  std::atomic<bool> tools_changed_{false};
  bool closed_ = false;
};

}  // namespace quindle::mcp
