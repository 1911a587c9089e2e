// The desktop's side of the tool servers, apart from any window: the servers of
// this run (started by the first agent-mode turn, ended at sign-out and at exit),
// the grants of each task, and the changes the Tools dialog makes.
#pragma once

#include "core/agent/mcp/servers.h"
#include "core/agent/mcp/turn.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quindle::desk {

class ToolServers {
 public:
  // Reads mcp.json; its problems are told by the first turn that prepares. No
  // server starts yet.
  explicit ToolServers(std::string base);
  ~ToolServers();
  ToolServers(const ToolServers&) = delete;
  ToolServers& operator=(const ToolServers&) = delete;

  // For an agent-mode turn of `task_id`, on the turn's thread: starts the servers not
  // running yet and returns what the turn needs (its hooks still empty); null when no
  // server is enabled or none offers a tool. `notes` gets the file's problems (once)
  // and each server that failed to start (once).
  std::shared_ptr<mcp::TurnTools> prepare(const std::string& task_id, const StopSignal* stop,
                                          std::vector<std::string>& notes);

  // The calls the user allowed for the rest of this task, in this run.
  mcp::Grants& grants(const std::string& task_id);

  std::vector<mcp::ServerStatus> status() const { return servers_->status(); }
  // Writes the change into mcp.json and reads the file again; what went wrong, or "".
  std::string set_enabled(const std::string& server, bool enabled);
  // Ends every server, reads mcp.json again and starts the enabled ones; blocks for
  // as long as that takes (each server within its start limit). The file's problems
  // and the servers that did not start.
  std::vector<std::string> restart();
  // Keeps a secret for ${secret:NAME} in the credential store; false when it could
  // only be kept in memory for this run.
  bool store_secret(const std::string& name, const std::string& value);
  // Ends every server (input closed, grace, process tree); the next turn starts them.
  void shutdown() { servers_->shutdown(); }

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::unique_ptr<mcp::Servers> servers_;
  std::mutex mutex_;  // guards what follows
  std::vector<std::string> load_notes_;
  std::map<std::string, mcp::Grants> grants_;  // per task id; nodes never move
};

}  // namespace quindle::desk
