/*
 * Wraps one mcp::Servers for the desktop and keeps each task's grants beside it. Notes from the
 * first reading of the configuration wait in load_notes_ until prepare() hands them over. mutex_
 * covers just those notes and the grants map and is not held during calls into servers_, so a slow
 * start does not block grants().
 */
#include "desk/toolservers.h"

#include "core/base/text.h"
#include "core/platform/secrets.h"

namespace quindle::desk {

ToolServers::ToolServers(std::string base) : base_(std::move(base)) {
  mcp::Servers::Options options;
  options.base_dir = text::to_path(base_);
  // The closure copies the base path, so it does not depend on this object's address.
  options.secrets = [base = base_](const std::string& name) {
    return secrets::lookup(secrets::tool_server_secret_slot(base, name));
  };
  servers_ = std::make_unique<mcp::Servers>(options);
  load_notes_ = servers_->load();
}

ToolServers::~ToolServers() { servers_->shutdown(); }

std::shared_ptr<mcp::TurnTools> ToolServers::prepare(const std::string& task_id, const StopSignal* stop,
                                                     std::vector<std::string>& notes) {
  {
    std::lock_guard lock(mutex_);
    // Taking the notes leaves an empty list behind, so the next turn does not repeat them.
    notes = std::exchange(load_notes_, {});
  }
  if (!servers_->any_enabled()) return nullptr;
  for (auto& message : servers_->start_all(stop)) notes.push_back(std::move(message));
  auto turn = std::make_shared<mcp::TurnTools>();
  turn->servers = servers_.get();
  // The pointer stays valid after grants() releases its lock, because a std::map never moves its
  // nodes.
  turn->grants = &grants(task_id);
  turn->stop = stop;
  turn->tools = servers_->tools();
  if (turn->tools.empty()) return nullptr;
  return turn;
}

mcp::Grants& ToolServers::grants(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  return grants_[task_id];
}

std::string ToolServers::set_enabled(const std::string& server, bool enabled) {
  std::string error = mcp::write_disabled(text::to_path(base_), server, !enabled);
  // After a failed write nothing is loaded again, so the servers keep their present settings.
  if (!error.empty()) return error;
  // The file's problems were told when it was first read; this reading only applies the change.
  servers_->load();
  return {};
}

std::vector<std::string> ToolServers::restart() {
  servers_->shutdown();
  std::vector<std::string> notes = servers_->load();
  for (auto& message : servers_->start_all()) notes.push_back(std::move(message));
  return notes;
}

bool ToolServers::store_secret(const std::string& name, const std::string& value) {
  return secrets::store(secrets::tool_server_secret_slot(base_, name), value);
}

}  // namespace quindle::desk
