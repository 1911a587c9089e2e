// The console's side of the tool servers: started at the first agent turn that can
// use them, consent asked at the prompt (once / for this topic / no), progress
// printed, and the /mcp commands. Grants live per topic for this run only.
#pragma once

#include "core/base/lang.h"

#include "core/agent/mcp/servers.h"
#include "core/agent/mcp/turn.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::cli {

class ToolServers {
 public:
  // Reads mcp.json and prints its problems; no servers start yet.
  ToolServers(const std::string& base, Lang lang);
  // Ends every server (input closed, grace, process tree).
  ~ToolServers();

  // For an agent-mode turn in `topic`: starts the servers not running yet (printing
  // each failure once) and returns what the turn needs; null when there are no
  // enabled servers or no tools.
  const mcp::TurnTools* prepare(const std::string& topic, const StopSignal* stop);

  // Handles a "/mcp ..." line; false when the line is not one.
  bool command(const std::string& line, const std::string& topic);
  // Completions of what follows "/mcp ": a subcommand, or a server for enable/disable.
  std::vector<std::string> complete(std::string_view typed) const;

  void set_lang(Lang lang) { lang_ = lang; }

 private:
  void list(const std::string& topic);
  void store_secret(const std::string& name);
  // /mcp enable|disable: writes it into mcp.json, then starts or stops the server.
  void switch_server(const std::string& name, bool enable, const std::string& topic);

  std::string base_;
  Lang lang_;
  std::unique_ptr<mcp::Servers> servers_;
  std::map<std::string, mcp::Grants> grants_;  // per topic
  mcp::TurnTools turn_;
};

}  // namespace quindle::cli
