/*
 * Keeps the set of configured tool servers, starts them, merges their tools into one list and
 * routes calls to them. configure() builds the entries, start_all() brings idle ones up through
 * start_entry(), tools() gives the list a caller picks from, and call() runs one, restarting a
 * dead server within a limit. Two levels of lock protect this: mutex_ for the list of entries and
 * one mutex in each entry for its session and state. Where both are held mutex_ is taken first,
 * and starting a server or listing its tools happens with neither held.
 */
#include "core/agent/mcp/servers.h"

#include "core/base/text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace quindle::mcp {

namespace {

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// Leaves out the name, which configure() compares itself. A setting added to ServerConfig must be
// added here too, or a change to it would keep the old server running with the old value.
bool same_settings(const ServerConfig& a, const ServerConfig& b) {
  return a.command == b.command && a.args == b.args && a.env == b.env && a.cwd == b.cwd && a.url == b.url &&
         a.headers == b.headers && a.disabled == b.disabled && a.approve_always == b.approve_always &&
         a.allowed_tools == b.allowed_tools && a.timeout_s == b.timeout_s;
}

// Whole numbers lose their fraction: 60.0 gives "60", while 0.123456 gives "0.123". The 1e15 bound
// keeps the cast to long long in range, and anything that isn't a number gives an empty text.
std::string number_text(const json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number()) {
    const double d = value.get<double>();
    if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", d);
    return buf;
  }
  return {};
}

// Progress 3, total 10 and message "copying" give "3/10 copying". Parts that are absent are left
// out, so a message alone has no leading space.
std::string progress_text(const json& params) {
  std::string text = number_text(params.value("progress", json()));
  if (const std::string total = number_text(params.value("total", json())); !total.empty()) text += "/" + total;
  const std::string message = jsonutil::get_string(params, "message");
  if (!message.empty()) text += (text.empty() ? "" : " ") + message;
  return text;
}

// Replaces characters that could act as path separators or be refused in file names: "my server"
// becomes "mcp-my_server.log".
std::string log_file_name(const std::string& server) {
  std::string name = "mcp-";
  for (char c : server) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    name += plain ? c : '_';
  }
  return name + ".log";
}

CallOutcome failure(CallOutcome::Kind kind, std::string text) {
  CallOutcome outcome;
  outcome.kind = kind;
  outcome.result.is_error = true;
  outcome.result.text = "ERR: " + std::move(text);
  return outcome;
}

}  // namespace

// ---- grants -----------------------------------------------------------------

bool Grants::has(const std::string& server, const std::string& tool) const {
  std::lock_guard lock(mutex_);
  return granted_.contains({server, tool});
}

void Grants::grant(const std::string& server, const std::string& tool) {
  std::lock_guard lock(mutex_);
  granted_.insert({server, tool});
}

// An empty name revokes everything. Otherwise `tool` may be the server's own name for the tool,
// which drops the grant on each server that has it, or the exposed name, which includes the
// server. Returns how many grants went.
std::size_t Grants::revoke(const std::string& tool) {
  std::lock_guard lock(mutex_);
  if (tool.empty()) {
    const std::size_t n = granted_.size();
    granted_.clear();
    return n;
  }
  return std::erase_if(granted_, [&tool](const auto& grant) {
    return grant.second == tool || exposed_name(grant.first, grant.second) == tool;
  });
}

std::vector<std::pair<std::string, std::string>> Grants::list() const {
  std::lock_guard lock(mutex_);
  return {granted_.begin(), granted_.end()};
}

// ---- servers ----------------------------------------------------------------

struct Servers::Entry {
  // Not changed once the entry is in the list, so it can be read without the entry's mutex.
  ServerConfig config;
  bool enabled = true;

  std::mutex mutex;  // guards what follows
  std::shared_ptr<Session> session;
  std::vector<ToolInfo> tools;
  ServerState state = ServerState::idle;
  std::string detail;
  bool reported = false;  // its failure was reported
  // Separates a first start from a restart: only an entry that has run before uses up `restarts`.
  bool ever_ran = false;
  // Counts attempts to start again after a run, successful or not; set_enabled() and shutdown()
  // put it back to 0.
  int restarts = 0;
};

Servers::Servers(Options options) : options_(std::move(options)) {}

Servers::~Servers() { shutdown(); }

std::vector<std::string> Servers::load() { return configure(load_config(options_.base_dir)); }

// Entries whose name and settings are unchanged are carried over with their running session;
// changed ones are replaced by fresh idle entries, and nothing is started here. Returns the
// problems, plus the warnings not given before.
std::vector<std::string> Servers::configure(Config config) {
  std::vector<std::string> messages = config.problems;
  std::vector<std::shared_ptr<Entry>> ended;
  {
    std::lock_guard lock(mutex_);
    for (const auto& warning : config.warnings) {
      // warned_ outlives the call, so loading the same file again doesn't repeat its warning.
      if (warned_.insert(warning).second) messages.push_back(warning);
    }
    std::vector<std::shared_ptr<Entry>> next;
    for (auto& server : config.servers) {
      const auto old = std::find_if(entries_.begin(), entries_.end(), [&server](const auto& e) {
        return e->config.name == server.name && same_settings(e->config, server);
      });
      if (old != entries_.end()) {
        next.push_back(*old);
        // Taking the entry out of entries_ means it can't be matched twice, and what is left after
        // the loop is exactly the set of servers to end.
        entries_.erase(old);
        continue;
      }
      auto fresh = std::make_shared<Entry>();
      fresh->enabled = !server.disabled;
      fresh->state = fresh->enabled ? ServerState::idle : ServerState::disabled;
      fresh->config = std::move(server);
      next.push_back(std::move(fresh));
    }
    ended.swap(entries_);
    entries_ = std::move(next);
  }
  // Sessions are closed after mutex_ is released, since each may use its whole grace period and
  // other callers would have to wait.
  for (auto& gone : ended) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(gone->mutex);
      session = std::move(gone->session);
    }
    if (session) session->close(options_.close_grace);
  }
  return messages;
}

bool Servers::any_enabled() const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->enabled; });
}

// The shared pointer keeps the entry valid for the caller even if configure() drops it from the
// list meanwhile.
std::shared_ptr<Servers::Entry> Servers::entry(const std::string& server) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e->config.name == server) return e;
  }
  return nullptr;
}

// Takes the entry's mutex itself, so callers must not hold it. On failure the reason goes to both
// `error` and the entry's `detail`, where start_all() and status() find it.
bool Servers::start_entry(Entry& entry, const StopSignal* stop, std::string& error) {
  ServerConfig config;
  {
    std::lock_guard lock(entry.mutex);
    if (entry.state == ServerState::starting) {
      error = "it is still starting";
      return false;
    }
    // This state is the claim on the start: the lock is let go during the slow part, and a second
    // caller sees `starting` and turns back.
    entry.state = ServerState::starting;
    // Secrets are filled into this copy only. The entry keeps the text as written in the file,
    // which same_settings() compares at the next load.
    config = entry.config;
  }
  const auto lookup = options_.secrets;
  std::shared_ptr<Session> session;
  std::vector<ToolInfo> tools;
  bool ok = resolve_secrets(config.env, lookup, error) && resolve_secrets(config.headers, lookup, error);
  if (ok) {
    auto transport = config.is_http()
                         ? make_http_transport(config, options_.max_message_bytes)
                         : make_stdio_transport(config, options_.base_dir / "logs" / log_file_name(config.name),
                                                options_.max_message_bytes);
    session = std::make_shared<Session>(config.name, std::move(transport));
    const auto started_at = std::chrono::steady_clock::now();
    ok = session->start(options_.start_limit, stop, error);
    if (ok) {
      // Handshake and tool list share one limit, but the list gets at least a second: with a limit
      // of 30 s and 29.6 s used, 400 ms would be left and 1000 ms are given.
      const auto left = options_.start_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - started_at);
      ok = session->list_tools(tools, std::max(left, std::chrono::milliseconds(1000)), error);
    }
    if (!ok) session->close(std::chrono::milliseconds(0));
  }
  // The session and its tools are published together with `running`, so a reader holding the lock
  // doesn't see a running server with the tools of an earlier start.
  std::lock_guard lock(entry.mutex);
  if (ok) {
    entry.session = std::move(session);
    entry.tools = std::move(tools);
    entry.state = ServerState::running;
    entry.detail.clear();
    entry.ever_ran = true;
    entry.reported = false;
  } else {
    entry.state = ServerState::failed;
    entry.detail = error;
  }
  return ok;
}

// Starts the enabled servers that are idle, or just the one named by `only`, and waits for them.
// Returns one message for each failure not yet reported.
std::vector<std::string> Servers::start_all(const StopSignal* stop, const std::string& only) {
  std::vector<std::shared_ptr<Entry>> to_start;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (!only.empty() && e->config.name != only) continue;
      std::lock_guard entry_lock(e->mutex);
      if (!e->enabled || e->state == ServerState::starting) continue;
      if (e->state == ServerState::running && e->session && e->session->alive()) continue;
      // A server that failed is tried again only at its next call, where a restart counts.
      if (e->state == ServerState::failed || (e->ever_ran && e->state == ServerState::running)) continue;
      to_start.push_back(e);
    }
  }
  // A few starts at a time: a hundred programs started at once on a small machine
  // would each take longer than its own limit. Each limit runs from its own start.
  const std::size_t parallel =
      std::min<std::size_t>(to_start.size(), std::max(8u, 4 * std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> starters;
  // With 20 servers to start, one core gives 8 threads and four cores give 16.
  // hardware_concurrency() may return 0 when the count is unknown, and then the minimum of 8
  // applies.
  for (std::size_t i = 0; i < parallel; ++i) {
    starters.emplace_back([this, &to_start, &next, stop] {
      // The shared counter hands each index to exactly one thread, so a slow server holds up only
      // its own thread while the others work through the rest.
      for (std::size_t k = next++; k < to_start.size(); k = next++) {
        // Entries not reached before a stop remain idle, so a later start_all() can pick them up.
        if (stop && stop->is_set()) return;
        std::string error;
        start_entry(*to_start[k], stop, error);
      }
    });
  }
  for (auto& t : starters) t.join();

  std::vector<std::string> messages;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    std::lock_guard entry_lock(e->mutex);
    // `reported` limits this to one message per failure; a successful start clears it, so a new
    // failure is told again.
    if (e->state == ServerState::failed && !e->reported) {
      e->reported = true;
      messages.push_back("tool server " + in_quotes(e->config.name) + " did not start: " + e->detail +
                         "; its tools are not available");
    }
  }
  return messages;
}

// Fetches the list again only when the session says it changed. The request runs without the
// entry's lock, and if it fails the former list stays in use.
void Servers::refresh_tools(Entry& entry) {
  std::shared_ptr<Session> session;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(entry.mutex);
    session = entry.session;
    limit = std::chrono::milliseconds(static_cast<long long>(entry.config.timeout_s * 1000));
  }
  if (!session || !session->tools_changed()) return;
  std::vector<ToolInfo> tools;
  std::string error;
  if (session->list_tools(tools, limit, error)) {
    std::lock_guard lock(entry.mutex);
    entry.tools = std::move(tools);
  }
}

// Works on a copy of the entry list, because refresh_tools() may wait for a server and mutex_ must
// stay free meanwhile.
std::vector<ExposedTool> Servers::tools() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    entries = entries_;
  }
  std::vector<ExposedTool> out;
  std::set<std::string> taken;
  for (const auto& e : entries) {
    refresh_tools(*e);
    std::lock_guard lock(e->mutex);
    if (!e->enabled || e->state != ServerState::running) continue;
    for (const auto& tool : e->tools) {
      ExposedTool exposed{exposed_name(e->config.name, tool.name), e->config.name, tool};
      // Two names that only differ in characters models cannot take: the later one
      // gets a hash, as a long name does.
      if (!taken.insert(exposed.name).second) {
        // The padding makes the tool part longer than kMaxToolNameLength whatever the tool is
        // called, which forces the shortened form with a hash.
        exposed.name = exposed_name(e->config.name + "#", tool.name + std::string(kMaxToolNameLength, '_'));
        // A tool whose second name is taken as well is left out, so the names in the result are
        // unique.
        if (!taken.insert(exposed.name).second) continue;
      }
      out.push_back(std::move(exposed));
    }
  }
  return out;
}

// Searches the built list instead of taking the name apart, since a name changed after a clash
// depends on the other tools present.
std::optional<ExposedTool> Servers::find_tool(const std::string& exposed) {
  for (auto& tool : tools()) {
    if (tool.name == exposed) return tool;
  }
  return std::nullopt;
}

std::optional<ExposedTool> Servers::find_tool(const std::string& server, const std::string& tool) {
  for (auto& t : tools()) {
    if (t.server == server && t.tool.name == tool) return t;
  }
  return std::nullopt;
}

bool Servers::consent_needed(const ExposedTool& tool, const Grants& grants) const {
  const auto e = entry(tool.server);
  // A server that is no longer configured has no settings to allow anything, so the user is asked.
  if (!e) return true;
  if (e->config.approve_always) return false;
  const auto& allowed = e->config.allowed_tools;
  if (std::find(allowed.begin(), allowed.end(), tool.tool.name) != allowed.end()) return false;
  return !grants.has(tool.server, tool.tool.name);
}

// Failures are returned as an outcome with an error text, so the caller has one form to handle. A
// server that isn't running is started first, within the same call.
CallOutcome Servers::call(const ExposedTool& tool, const json& arguments, const CallOptions& options) {
  const auto e = entry(tool.server);
  const std::string server = in_quotes(tool.server);
  if (!e || !e->enabled) return failure(CallOutcome::Kind::failed, "the tool server " + server + " is not enabled");

  std::shared_ptr<Session> session;
  double timeout_s;
  {
    std::lock_guard lock(e->mutex);
    session = e->session;
    timeout_s = e->config.timeout_s;
  }
  if (!session || !session->alive()) {
    {
      std::lock_guard lock(e->mutex);
      // The first start is free. With max_restarts at 2 a server may run three times; after the
      // third exit `restarts` is 2 and the message says it exited 3 times.
      if (e->ever_ran && e->restarts >= options_.max_restarts) {
        return failure(CallOutcome::Kind::failed, "the tool server " + server + " exited " +
                                                      std::to_string(e->restarts + 1) +
                                                      " times and is not started again in this run");
      }
      if (e->ever_ran) ++e->restarts;
      // The dead session is closed before its successor starts, so a failed restart doesn't leave
      // the old one in the entry.
      if (e->session) {
        e->session->close(std::chrono::milliseconds(0));
        e->session.reset();
      }
    }
    // start_entry() locks the entry again, which is why the block above ends first.
    std::string error;
    if (!start_entry(*e, options.stop, error)) {
      return failure(CallOutcome::Kind::failed, "the tool server " + server + " could not be started: " + error);
    }
    std::lock_guard lock(e->mutex);
    session = e->session;
  }

  RequestOptions request;
  // The limit is kept in seconds and may be fractional: 1.5 becomes 1500 ms.
  request.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  request.stop = options.stop;
  const auto on_progress = options.on_progress;
  request.on_progress = [on_progress](const json& params) {
    if (on_progress) on_progress(progress_text(params));
  };
  const Reply reply =
      session->request("tools/call", {{"name", tool.tool.name}, {"arguments", arguments}}, request);
  switch (reply.status) {
    case Reply::Status::ok: {
      CallOutcome outcome;
      // An answer that arrived can still report an error of the tool's own; that is `tool_error`,
      // kept apart from `failed`, where the server or the connection was at fault.
      outcome.result = shape_result(reply.result, options.result_limit);
      outcome.kind = outcome.result.is_error ? CallOutcome::Kind::tool_error : CallOutcome::Kind::ok;
      return outcome;
    }
    case Reply::Status::error:
      return failure(CallOutcome::Kind::failed, "the tool server " + server + " refused the call: " + reply.message);
    case Reply::Status::timed_out:
      return failure(CallOutcome::Kind::timed_out, "the tool server " + server + " gave no answer within " +
                                                       number_text(json(timeout_s)) +
                                                       " s; the call was cancelled");
    case Reply::Status::cancelled:
      return failure(CallOutcome::Kind::cancelled, "the call was stopped by the user");
    case Reply::Status::failed:
      break;
  }
  return failure(CallOutcome::Kind::failed, "the tool server " + server + " failed: " + reply.message);
}

// Enabling only makes the entry ready: it goes back to idle with its restart count cleared, and
// start_all() or the next call starts it. Enabling a server that is already running changes
// nothing. The setting lives in memory here; mcp.json is not written.
void Servers::set_enabled(const std::string& server, bool enabled) {
  const auto e = entry(server);
  if (!e) return;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(e->mutex);
    e->enabled = enabled;
    if (!enabled) {
      // Moved out under the lock and closed after it, so the grace period doesn't block readers of
      // this entry.
      session = std::move(e->session);
      e->state = ServerState::disabled;
    } else if (e->state == ServerState::disabled || e->state == ServerState::failed) {
      e->state = ServerState::idle;
      e->reported = false;
      e->restarts = 0;
      e->ever_ran = false;
    }
  }
  if (session) session->close(options_.close_grace);
}

std::vector<ServerStatus> Servers::status() const {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    entries = entries_;
  }
  std::vector<ServerStatus> out;
  for (const auto& e : entries) {
    ServerStatus s;
    std::lock_guard lock(e->mutex);
    s.name = e->config.name;
    s.state = e->state;
    // A server that exited is still marked `running` in its entry; only the returned copy says
    // `failed`. The entry is left alone, so call() remains the place that counts and performs the
    // restart.
    if (s.state == ServerState::running && e->session && !e->session->alive()) {
      s.state = ServerState::failed;
      s.detail = "it exited; it is started again at its next call";
    } else {
      s.detail = e->detail;
    }
    if (e->session) s.revision = e->session->revision();
    for (const auto& tool : e->tools) s.tools.push_back(tool.name);
    s.http = e->config.is_http();
    if (!s.http) s.log_path = text::from_path(options_.base_dir / "logs" / log_file_name(e->config.name));
    s.approve_always = e->config.approve_always;
    s.allowed_tools = e->config.allowed_tools;
    out.push_back(std::move(s));
  }
  return out;
}

// Ends the sessions but keeps the entries, reset as if they had not run, so start_all() can bring
// them up again. Disabled servers stay disabled.
void Servers::shutdown() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      std::lock_guard entry_lock(e->mutex);
      if (e->session) sessions.push_back(std::move(e->session));
      e->tools.clear();
      if (e->state != ServerState::disabled) e->state = ServerState::idle;
      e->ever_ran = false;
      e->restarts = 0;
      e->reported = false;
    }
  }
  // In parallel: each may take its grace period.
  std::vector<std::thread> closers;
  for (auto& session : sessions) {
    // Each thread holds its own reference to the session, so the object lives until its close has
    // finished. The total wait is about that of the slowest server, not the sum.
    closers.emplace_back([session, grace = options_.close_grace] { session->close(grace); });
  }
  for (auto& t : closers) t.join();
}

}  // namespace quindle::mcp
