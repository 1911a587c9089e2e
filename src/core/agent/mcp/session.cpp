/*
 * Carries a JSON-RPC conversation over a transport by turning asynchronous messages into blocking
 * calls. An exchange registers a numbered entry in the pending map, sends its message and waits;
 * the transport's callbacks find the entry by id, fill in its reply and wake the waiter. start
 * opens the transport and runs the handshake, which settles the revision that with_meta and the
 * transport then use, so it has to come before other requests. One mutex guards the pending map,
 * the last noise line and the reasons for being closed or gone. Handlers release it before calling
 * back into user code or the transport.
 */
#include "core/agent/mcp/session.h"

#include "core/base/text.h"

#include <algorithm>
#include <thread>

namespace quindle::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// The probe for the current revision gets at most this long before the previous
// revision is tried, so a server that ignores unknown requests is still reached.
constexpr auto kProbeLimit = std::chrono::milliseconds(4000);
// A guard against a server that hands out cursors for ever.
constexpr int kMaxToolPages = 100;
// The stop signal is polled, not tied to the condition variable, so this slice bounds how long a
// stop or a passed time limit goes unnoticed.
constexpr auto kWaitSlice = std::chrono::milliseconds(40);
constexpr auto kAwakeWait = std::chrono::microseconds(300);

constexpr int kMethodNotFound = -32601;

// "60 s", "0.5 s": tenths at most.
std::string seconds_text(std::chrono::milliseconds ms) {
  // Rounds to the nearest tenth: 1250 ms gives (1250 + 50) / 100 = 13 tenths, hence "1.3 s", while
  // 60000 ms gives 600 and the fraction is left out.
  const long long tenths = (ms.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " s";
}

// What a time-out adds when the server wrote lines that are not JSON-RPC meanwhile.
std::string noise_note(const std::string& noise) {
  return noise.empty() ? std::string() : " (it wrote lines that are not JSON-RPC, e.g. \"" + noise + "\")";
}

json client_info() { return {{"name", "quindle"}, {"version", QUINDLE_VERSION}}; }

std::optional<long long> integer_id(const json& id) {
  if (id.is_number_integer()) return id.get<long long>();
  // Some servers echo ids as strings.
  if (id.is_string()) {
    // The bound keeps the cast to a signed number in range; larger values count as no id at all.
    if (const auto n = text::decimal_number(id.get<std::string>()); n && *n < (1ull << 62)) {
      return static_cast<long long>(*n);
    }
  }
  return std::nullopt;
}

// Three outcomes: true, false, or nothing when the server gave no boolean, so a missing hint is
// not mistaken for a false one.
std::optional<bool> hint(const json& tool, const char* name) {
  const json* annotations = jsonutil::get_member(tool, "annotations");
  if (!annotations) return std::nullopt;
  const json* value = jsonutil::get_member(*annotations, name);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace

Session::Session(std::string server_name, std::unique_ptr<Transport> transport)
    : server_name_(std::move(server_name)), transport_(std::move(transport)) {}

// Closes while the mutex and the pending map still exist, because the transport's callbacks use
// both and transport_, declared before them, is destroyed after them. Following an explicit close
// this does nothing.
Session::~Session() { close(std::chrono::milliseconds(0)); }

// The clock starts before the transport is opened, so the time spent launching the server counts
// against `limit` as well.
bool Session::start(std::chrono::milliseconds limit, const StopSignal* stop, std::string& error) {
  const auto started = Clock::now();
  TransportEvents events;
  events.on_message = [this](json message) { on_message(std::move(message)); };
  events.on_request_failed = [this](const json& id, std::string problem, bool session_expired) {
    fail_one(id, problem, session_expired);
  };
  events.on_fault = [this](std::string problem) { fail_pending(problem); };
  // Only the latest such line is kept, cleaned and shortened because it ends up inside an error
  // message.
  events.on_noise = [this](std::string line) {
    std::lock_guard lock(mutex_);
    last_noise_ = text::cut(text::sanitize_utf8(line), 120);
  };
  events.on_closed = [this](std::string reason) {
    {
      // The reason is stored before the pending requests are failed. A request registering at that
      // moment either sees the reason and returns, or is already in the map for fail_pending to
      // find; otherwise it could wait out its whole time limit.
      std::lock_guard lock(mutex_);
      gone_reason_ = reason;
    }
    fail_pending(reason);
  };
  if (!transport_->open(std::move(events), error)) return false;
  return handshake(started, limit, stop, error);
}

bool Session::handshake(Clock::time_point started, std::chrono::milliseconds limit, const StopSignal* stop,
                        std::string& error) {
  const auto deadline = started + limit;
  // Never below 1 ms, even past the deadline. With a limit of 10 s and a probe that uses its full
  // 4 s, initialize gets about 6 s.
  const auto remaining = [&deadline] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  // The current revision first: a server that knows it says so in its answer.
  revision_ = std::string(kCurrentRevision);
  transport_->set_protocol_version(revision_);
  RequestOptions probe;
  probe.timeout = std::min(kProbeLimit, remaining());
  probe.stop = stop;
  // Goes through exchange and not request, because request answers an expired session with another
  // handshake and the two would call each other.
  const Reply discovered = exchange("server/discover", json::object(), probe);
  if (discovered.ok()) {
    const json* versions = jsonutil::get_member(discovered.result, "supportedVersions");
    // A successful answer is not enough: the revision must be in the server's list, or the older
    // handshake is tried.
    if (versions && versions->is_array() &&
        std::find(versions->begin(), versions->end(), json(revision_)) != versions->end()) {
      return true;
    }
  }
  // Checked before falling back, so that a stop does not lead to a second attempt.
  if (discovered.status == Reply::Status::cancelled) {
    error = "stopped";
    return false;
  }
  if (!transport_->alive()) {
    error = discovered.message.empty() ? "the server has exited" : discovered.message;
    return false;
  }

  // The previous revision: initialize, then say so.
  revision_ = std::string(kPreviousRevision);
  // The transport still carries the probe's revision. It is cleared for initialize and set again
  // once the server has named the one to use.
  transport_->set_protocol_version("");
  transport_->reset_session();
  RequestOptions options;
  options.timeout = remaining();
  options.stop = stop;
  const Reply initialized = exchange(
      "initialize",
      {{"protocolVersion", revision_}, {"capabilities", json::object()}, {"clientInfo", client_info()}}, options);
  if (initialized.status == Reply::Status::timed_out) {
    // The last try had only what the first left of the limit; the limit is what counts.
    std::lock_guard lock(mutex_);
    error = "no answer to the handshake within " + seconds_text(limit) + noise_note(last_noise_);
    return false;
  }
  if (!initialized.ok()) {
    error = initialized.status == Reply::Status::error
                ? "the server refused the handshake: " + initialized.message
                : initialized.message;
    return false;
  }
  const std::string agreed = jsonutil::get_string(initialized.result, "protocolVersion");
  if (agreed.empty()) {
    error = "the server's answer to the handshake has no protocol version";
    return false;
  }
  // The server's choice replaces the one offered, and the transport learns of it before the
  // initialized notification goes out.
  revision_ = agreed;
  transport_->set_protocol_version(revision_);
  notify("notifications/initialized", json::object());
  return true;
}

// Keeps a `_meta` the caller supplied and adds to it; params that are not an object become an
// empty one. Under an older revision and without a progress token, no `_meta` is added.
json Session::with_meta(json params, std::optional<long long> progress_token) const {
  if (!params.is_object()) params = json::object();
  json meta = params.contains("_meta") && params["_meta"].is_object() ? params["_meta"] : json::object();
  if (revision_ == kCurrentRevision) {
    meta["io.modelcontextprotocol/protocolVersion"] = revision_;
    meta["io.modelcontextprotocol/clientCapabilities"] = json::object();
    meta["io.modelcontextprotocol/clientInfo"] = client_info();
  }
  if (progress_token) meta["progressToken"] = *progress_token;
  if (!meta.empty()) params["_meta"] = std::move(meta);
  return params;
}

// Retries at most once: if the second exchange also reports an expired session, that reply is
// returned. The new handshake and the repeated request each get the full timeout again. The first
// exchange receives a copy of params because the second may need them.
Reply Session::request(const std::string& method, json params, const RequestOptions& options) {
  Reply reply = exchange(method, params, options);
  if (reply.status == Reply::Status::failed && reply.session_expired) {
    // The HTTP session expired: one new handshake, then the request once more.
    std::string error;
    if (!handshake(Clock::now(), options.timeout, options.stop, error)) {
      reply.message = "the server's session ended and a new one could not be opened: " + error;
      return reply;
    }
    reply = exchange(method, std::move(params), options);
  }
  return reply;
}

Reply Session::exchange(const std::string& method, json params, const RequestOptions& options) {
  // Shared between this call and the map, so the flag can be polled below without the lock,
  // whatever happens to the map entry.
  auto pending = std::make_shared<Pending>();
  pending->on_progress = options.on_progress;
  pending->last_activity = Clock::now();
  long long id;
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the registration, so no request can slip in after close or
    // on_closed has failed the pending ones.
    if (closed_ || !gone_reason_.empty()) {
      Reply reply;
      reply.message = closed_ ? "the connection to the server was closed" : gone_reason_;
      return reply;
    }
    id = next_id_++;
    // Registered before sending, since the answer may arrive on another thread before send
    // returns.
    pending_[id] = pending;
  }
  const auto forget = [this, id] {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  };
  // The request's own id doubles as its progress token, which lets on_message find the entry for a
  // progress notification in the same map.
  json message = {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", method},
                  {"params", with_meta(std::move(params),
                                       options.on_progress ? std::optional<long long>(id) : std::nullopt)}};
  const auto sent = transport_->send(message, options.stop);
  if (sent.status != Transport::SendStatus::sent) {
    forget();
    Reply reply;
    reply.message = sent.error;
    // A send that failed while the stop signal is set counts as cancelled; otherwise the status
    // stays at its default, failed.
    if (options.stop && options.stop->is_set()) reply.status = Reply::Status::cancelled;
    return reply;
  }

  // Most answers come within a fraction of a millisecond: waiting for them awake
  // spares each call the wake-up of a sleeping thread.
  for (const auto until = Clock::now() + kAwakeWait;
       !pending->answered.load(std::memory_order_acquire) && Clock::now() < until;) {
    std::this_thread::yield();
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    // The predicate is tested before sleeping and again after each slice, so an answer already
    // there wins over a stop or time-out noticed in the same round.
    if (answered_.wait_for(lock, kWaitSlice, [&pending] { return pending->reply.has_value(); })) {
      pending_.erase(id);
      return std::move(*pending->reply);
    }
    const bool stopped = options.stop && options.stop->is_set();
    const auto now = Clock::now();
    // Measured from the last activity, not from the start: with a 60 s timeout, progress after 50
    // s moves the end to 110 s.
    if (!stopped && now < pending->last_activity + options.timeout) continue;

    // Removed while the lock is still held, so a late answer finds no entry. The lock is then
    // released before the transport is used, as the transport's callbacks take the same mutex.
    pending_.erase(id);
    const std::string noise = last_noise_;
    lock.unlock();
    Reply reply;
    reply.status = stopped ? Reply::Status::cancelled : Reply::Status::timed_out;
    reply.message = stopped ? "stopped by the user"
                            : "no answer from the server within " + seconds_text(options.timeout);
    if (!stopped) reply.message += noise_note(noise);
    // The server may stop working on it; the answer, should it still come, is dropped.
    json cancel = {{"requestId", id}, {"reason", stopped ? "The user stopped the call." : "Timed out."}};
    // The protocol forbids clients to cancel initialize, so no notice is sent for it.
    if (method != "initialize") notify("notifications/cancelled", std::move(cancel));
    transport_->abandon(json(id));
    return reply;
  }
}

// Sends without an id, so no answer is awaited and a failed send goes unreported. No stop signal
// is passed, which lets a cancellation notice go out even though the user's stop is already set.
void Session::notify(const std::string& method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  transport_->send(message, nullptr);
}

void Session::on_message(json message) {
  if (!message.is_object()) return;
  const json* method = jsonutil::get_member(message, "method");
  const json* id = jsonutil::get_member(message, "id");
  // The method is looked at before the id because both sides number their requests independently:
  // a server request with id 5 must not be taken for the answer to our request 5. A null id makes
  // the message a notification.
  if (method && method->is_string()) {
    if (id && !id->is_null()) {
      answer_server_request(message);
      return;
    }
    const std::string name = method->get<std::string>();
    const json* params = jsonutil::get_member(message, "params");
    if (name == "notifications/progress" && params && params->is_object()) {
      const json* token = jsonutil::get_member(*params, "progressToken");
      const auto key = token ? integer_id(*token) : std::nullopt;
      std::function<void(const json&)> callback;
      {
        std::lock_guard lock(mutex_);
        const auto found = key ? pending_.find(*key) : pending_.end();
        if (found == pending_.end()) return;
        // This is what extends the time limit in exchange. The callback is copied so that it runs
        // after the lock is released and may itself use the session.
        found->second->last_activity = Clock::now();
        callback = found->second->on_progress;
      }
      if (callback) callback(*params);
    } else if (name == "notifications/tools/list_changed") {
      // Only raises a flag; reading the list here would block the thread that has to deliver its
      // answer.
      tools_changed_.store(true);
    }
    return;
  }
  if (!id) return;
  const auto key = integer_id(*id);
  if (!key) return;
  Reply reply;
  if (const json* error = jsonutil::get_member(message, "error"); error && error->is_object()) {
    reply.status = Reply::Status::error;
    const json* code = jsonutil::get_member(*error, "code");
    reply.code = code && code->is_number_integer() ? code->get<int>() : 0;
    reply.message = jsonutil::get_string(*error, "message", "error without a message");
  } else if (message.contains("result")) {
    reply.status = Reply::Status::ok;
    reply.result = std::move(message["result"]);
  } else {
    reply.status = Reply::Status::failed;
    reply.message = "the server's answer has neither a result nor an error";
  }
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(*key);
  if (found == pending_.end() || found->second->reply) return;  // late answer to an abandoned request
  // The reply is written before the flag is released, so whoever sees the flag set also sees the
  // reply. All waiters share one condition variable, hence notify_all; each checks its own entry.
  found->second->reply = std::move(reply);
  found->second->answered.store(true, std::memory_order_release);
  answered_.notify_all();
}

void Session::answer_server_request(const json& message) {
  const std::string method = jsonutil::get_string(message, "method");
  // The server's id is returned unchanged, be it a number or a string, so that the server can
  // match it.
  json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  if (method == "ping") {
    answer["result"] = json::object();
  } else {
    // Sampling, elicitation, roots: we claim none of them.
    answer["error"] = {{"code", kMethodNotFound}, {"message", "Method not found: " + method}};
  }
  transport_->send(answer, nullptr);
}

// Gives the same failure to the requests still waiting and leaves replies that have already
// arrived. Entries stay in the map; the waiting exchange removes its own.
void Session::fail_pending(const std::string& problem) {
  std::lock_guard lock(mutex_);
  for (auto& [id, pending] : pending_) {
    if (pending->reply) continue;
    Reply reply;
    reply.message = problem;
    pending->reply = std::move(reply);
    pending->answered.store(true, std::memory_order_release);
  }
  answered_.notify_all();
}

void Session::fail_one(const json& id, const std::string& problem, bool session_expired) {
  const auto key = integer_id(id);
  if (!key) return;
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(*key);
  if (found == pending_.end() || found->second->reply) return;
  Reply reply;
  reply.message = problem;
  // Carried on to request, which opens a new session and repeats the call when it is set.
  reply.session_expired = session_expired;
  found->second->reply = std::move(reply);
  found->second->answered.store(true, std::memory_order_release);
  answered_.notify_all();
}

bool Session::list_tools(std::vector<ToolInfo>& tools, std::chrono::milliseconds limit, std::string& error) {
  // Cleared before reading, so a change announced while the pages come in sets it again and is not
  // lost.
  tools_changed_.store(false);
  std::vector<ToolInfo> found;
  std::string cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    RequestOptions options;
    // The limit applies to each page, not to the whole list.
    options.timeout = limit;
    const Reply reply = request("tools/list", std::move(params), options);
    if (!reply.ok()) {
      error = "the tool list could not be read: " + reply.message;
      return false;
    }
    const json* list = jsonutil::get_member(reply.result, "tools");
    if (list && list->is_array()) {
      for (const json& tool : *list) {
        ToolInfo info;
        info.name = jsonutil::get_string(tool, "name");
        if (info.name.empty()) continue;
        info.title = jsonutil::get_string(tool, "title");
        info.description = jsonutil::get_string(tool, "description");
        const json* schema = jsonutil::get_member(tool, "inputSchema");
        // A tool without a usable schema gets one that accepts any object.
        info.input_schema = schema && schema->is_object() ? *schema : json{{"type", "object"}};
        info.read_only = hint(tool, "readOnlyHint");
        info.destructive = hint(tool, "destructiveHint");
        found.push_back(std::move(info));
      }
    }
    cursor = jsonutil::get_string(reply.result, "nextCursor");
    if (cursor.empty()) {
      // The caller's vector is replaced only once the last page is in; on failure it keeps its
      // earlier content.
      tools = std::move(found);
      return true;
    }
  }
  error = "the server's tool list does not end (more than 100 pages)";
  return false;
}

bool Session::alive() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !gone_reason_.empty()) return false;
  }
  return transport_->alive();
}

void Session::close(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Set before the pending requests are failed, so no new one can register afterwards. The lock
    // is released first because fail_pending takes it again and the mutex is not recursive.
    closed_ = true;
  }
  fail_pending("the connection to the server was closed");
  transport_->close(grace);
}

std::string Session::log_path() const { return transport_->log_path(); }

}  // namespace quindle::mcp
