/*
 * Saves the current task to a file: export_current settles a title, asks for a file, gathers the
 * conversation, has the exporter write it and turns a failed outcome into a message. The file
 * chooser and the error report come from the links when set, and from Tk's own dialogs otherwise.
 */
#include "desk/taskexport.h"

#include "core/base/text.h"
#include "core/state/exporter.h"
#include "desk/widgets.h"

#include <cstdlib>

namespace quindle::desk {

TaskExport::TaskExport(Ui& ui, Links links) : ui_(ui), links_(std::move(links)) {}

std::string TaskExport::text(const char* key) const { return ui_.t(std::string("export_") + key); }

std::string TaskExport::choose_with_dialog(const std::string& initial_name) {
  const tk::Obj types = tk::Obj::list({tk::Obj::list({"Markdown", tk::Obj::list({".md"})}),
                                       tk::Obj::list({"JSON", tk::Obj::list({".json"})}),
                                       tk::Obj::list({"HTML", tk::Obj::list({".html", ".htm"})})});
  // The dialog itself asks before an existing file is replaced.
  const tk::Result chosen = ui_.tk.call({"tk_getSaveFile", "-parent", ".", "-title", text("title"), "-initialfile",
                                         initial_name, "-defaultextension", ".md", "-filetypes", types});
  // A cancelled dialog gives an empty string; a failed call is turned into the same, so the caller
  // has one case to test.
  return chosen.ok ? chosen.value : "";
}

void TaskExport::export_current() {
  const std::shared_ptr<Task> task = links_.current ? links_.current() : nullptr;
  if (!task) return;
  // A nameless task takes the placeholder text as its title, which also makes the suggested file
  // name.
  const std::string title = task->name.empty() ? ui_.t("new_task") : task->name;
  const std::string initial = exporter::default_file_name(title);
  const std::string file = links_.choose_file ? links_.choose_file(initial) : choose_with_dialog(initial);
  if (file.empty()) return;

  exporter::Conversation conversation;
  conversation.title = title;
  conversation.model = links_.model_name ? links_.model_name(task->model_id) : "";
  // messages takes just the active branch of the tree, while stored takes the task's own JSON
  // form.
  conversation.messages = tree::active_path(task->tree);
  conversation.stored = task->to_json();
  conversation.attachments = links_.attachments;
  // The name goes into the JSON copy and not into the task; without a known name the key is left
  // out.
  if (!conversation.model.empty()) conversation.stored["model_name"] = conversation.model;
  const std::filesystem::path path = text::to_path(file);
  const exporter::Outcome outcome = exporter::write(path, conversation, /*replace=*/true);
  std::string message;
  if (outcome == exporter::Outcome::no_folder) message = text("no_folder") + text::from_path(path.parent_path());
  if (outcome == exporter::Outcome::failed) message = text("failed") + file;
  if (outcome == exporter::Outcome::unknown_format) message = text("format") + file;
  // Success sets no message, so the export then ends silently.
  if (message.empty()) return;
  if (links_.report) {
    links_.report(message);
  } else {
    ui_.tk.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title", text("title"), "-message", message});
  }
}

}  // namespace quindle::desk
