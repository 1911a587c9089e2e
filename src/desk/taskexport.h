// Export of a task (the task list's context menu): the task to a Markdown, JSON or
// HTML file picked in a save dialog.
#pragma once

#include "desk/taskstore.h"
#include "desk/ui.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quindle::desk {

class TaskExport {
 public:
  struct Links {
    // The row under the pointer becomes the current task; returns it (or none).
    std::function<std::shared_ptr<Task>(long long row)> pick_row;
    std::function<std::shared_ptr<Task>()> current;
    std::function<std::string(const std::string& model_id)> model_name;
    // The file to write, asked with a save dialog that confirms replacing a file;
    // empty when cancelled. Tests put a stand-in here.
    std::function<std::string(const std::string& initial_name)> choose_file;
    // Shows why an export failed. Tests put a stand-in here.
    std::function<void(const std::string& message)> report;
    std::filesystem::path attachments;  // where the tasks' attachments are stored
  };
  TaskExport(Ui& ui, Links links);

  // Writes the current task to a file the user picks.
  void export_current();

 private:
  std::string choose_with_dialog(const std::string& initial_name);
  std::string text(const char* key) const;

  Ui& ui_;
  Links links_;
};

}  // namespace quindle::desk
