// The configured tool servers of one program run: started in parallel at the first
// agent turn that may use them, their tools offered under `<server>__<tool>` names,
// calls with time limits, progress and cancellation, a server that exited started
// again at its next call (a few times), and all of them ended at exit or sign-out.
#pragma once

#include "core/agent/mcp/config.h"
#include "core/agent/mcp/session.h"
#include "core/agent/mcp/shaping.h"
#include "core/base/records.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quindle::mcp {

struct ExposedTool {
  std::string name;    // what models call it: `<server>__<tool>`, cut to 64 characters
  std::string server;  // the server's name in mcp.json
  ToolInfo tool;       // the tool as the server describes it
};

enum class ServerState { disabled, idle, starting, running, failed };

struct ServerStatus {
  std::string name;
  ServerState state = ServerState::idle;
  std::string detail;  // failed: the reason
  std::string revision;
  std::vector<std::string> tools;
  std::string log_path;  // stdio servers: their error log
  bool http = false;
  bool approve_always = false;
  std::vector<std::string> allowed_tools;
};

// Calls the user allowed for the rest of a task (desktop) or a topic (console) in
// this run; never written to a file. A turn's thread grants while the window's
// thread may list or take back, so every member locks.
class Grants {
 public:
  bool has(const std::string& server, const std::string& tool) const;
  void grant(const std::string& server, const std::string& tool);
  // Takes back the grants of one tool (by its tool name or exposed name), or all
  // when `tool` is empty. Returns how many were taken back.
  std::size_t revoke(const std::string& tool = {});
  // (server, tool) pairs, sorted.
  std::vector<std::pair<std::string, std::string>> list() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> granted_;
};

struct CallOptions {
  const StopSignal* stop = nullptr;
  // Progress from the server as a short text ("2/5", "2/5 copying"), on a transport thread.
  std::function<void(const std::string& progress)> on_progress;
  std::size_t result_limit = kDefaultResultLimit;
};

struct CallOutcome {
  enum class Kind { ok, tool_error, failed, timed_out, cancelled };
  Kind kind = Kind::failed;
  // `result.text` is what the model reads in every case ("ERR: ..." for failures).
  ShapedResult result;
};

class Servers {
 public:
  struct Options {
    std::filesystem::path base_dir;
    SecretLookup secrets;
    std::chrono::milliseconds start_limit{10000};
    std::chrono::milliseconds close_grace{2000};
    std::size_t max_message_bytes = kMaxMessageBytes;
    int max_restarts = 3;
  };

  explicit Servers(Options options);
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // Reads mcp.json again; servers whose settings changed (or that are gone) are
  // ended and start afresh at the next turn. Returns the file's problems, and its
  // warnings the first time they are seen in this run.
  std::vector<std::string> load();
  // The same with a configuration at hand.
  std::vector<std::string> configure(Config config);

  // True when at least one server is configured and enabled.
  bool any_enabled() const;

  // Starts every enabled server that is not running (or only the one named `only`),
  // in parallel, each within the start limit, and reads their tools. Returns one
  // message for each server that failed and was not reported before ("tool server
  // \"x\" did not start: ...").
  std::vector<std::string> start_all(const StopSignal* stop = nullptr, const std::string& only = {});

  // The tools of running servers, in configuration order. A server that announced
  // a changed list is asked again first.
  std::vector<ExposedTool> tools();
  std::optional<ExposedTool> find_tool(const std::string& exposed) ;
  std::optional<ExposedTool> find_tool(const std::string& server, const std::string& tool);

  // Whether the user must be asked before this call.
  bool consent_needed(const ExposedTool& tool, const Grants& grants) const;

  CallOutcome call(const ExposedTool& tool, const json& arguments, const CallOptions& options);

  // For this run only; a disabled server is ended.
  void set_enabled(const std::string& server, bool enabled);

  std::vector<ServerStatus> status() const;

  // Ends every server: input closed, the grace period, then the process tree.
  void shutdown();

 private:
  struct Entry;
  std::shared_ptr<Entry> entry(const std::string& server) const;
  bool start_entry(Entry& entry, const StopSignal* stop, std::string& error);
  void refresh_tools(Entry& entry);

  Options options_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::set<std::string> warned_;
};

}  // namespace quindle::mcp
