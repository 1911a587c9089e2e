// The Tools dialog from the top bar: the tool servers with their state and tools,
// enabling and disabling one (kept in mcp.json), reloading them all, the current
// task's grants each with a Remove button, and storing a secret for ${secret:NAME}.
#pragma once

#include "desk/toolservers.h"
#include "desk/ui.h"

#include <functional>
#include <memory>
#include <string>

namespace quindle::desk {

class ToolsDialog {
 public:
  // `current_task` names the task whose grants are shown (empty: none).
  ToolsDialog(Ui& ui, tk::Poster poster, std::shared_ptr<ToolServers> servers,
              std::function<std::string()> current_task);

  // Opens the dialog, or brings the open one forward with its lists read afresh.
  void open();
  // The open dialog's path; empty when none is open.
  std::string path() const;
  // Reads the servers' state and the grants again into the open dialog.
  void refresh();

 private:
  void build_lists();
  void build_secret_row();
  void set_status(const std::string& text, const std::string& role = "muted");
  void toggle(const std::string& server, bool enable);
  void reload();
  void save_secret();

  Ui& ui_;
  tk::Poster poster_;
  std::shared_ptr<ToolServers> servers_;
  std::function<std::string()> current_task_;
  std::string dialog_;
  bool reloading_ = false;
};

}  // namespace quindle::desk
