#include "desk/taskexport.h"

#include "core/base/text.h"
#include "core/state/exporter.h"
#include "desk/widgets.h"

#include <cstdlib>

namespace quindle::desk {
namespace {

// Texts beside the string table, like the text areas' menu texts.
struct ExportText {
  const char* key;
  const char* zh;
  const char* en;
};
constexpr ExportText EXPORT_TEXTS[] = {
    {"menu", "导出…", "Export…"},
    {"title", "导出任务", "Export task"},
    {"no_folder", "文件夹不存在：", "The folder does not exist: "},
    {"failed", "无法写入文件：", "Cannot write the file: "},
    {"format", "不支持的文件类型（可用 .md、.json、.html）：", "Unknown file type (use .md, .json or .html): "},
};

}  // namespace

TaskExport::TaskExport(Ui& ui, Links links) : ui_(ui), links_(std::move(links)), menu_(w::TASK_LIST + ".menu") {}

std::string TaskExport::text(const char* key) const {
  for (const ExportText& entry : EXPORT_TEXTS) {
    if (std::string_view(key) == entry.key) return ui_.lang == "zh" ? entry.zh : entry.en;
  }
  return key;
}

void TaskExport::build() {
  ui_.make("menu", menu_, {"-tearoff", 0, "-font", ui_.font(10), "-relief", "flat", "-bd", 0});
  ui_.tk.call({menu_, "add", "command", "-label", text("menu"), "-command", ui_.tk.command([this] { export_current(); })});
  const std::string at_pointer = ui_.tk.command(tk::Interp::Fn([this](const std::vector<std::string>& at) {
    if (at.size() != 3) return;
    const long long row = std::atoll(ui_.tk.call({w::TASK_LIST, "nearest", at[2]}).value.c_str());
    if (links_.pick_row && links_.pick_row(row)) popup(std::atoi(at[0].c_str()), std::atoi(at[1].c_str()));
  }));
  ui_.tk.call({"bind", w::TASK_LIST, "<<ContextMenu>>", at_pointer + " %X %Y %y"});
  const std::string from_keyboard = ui_.tk.command([this] {
    if (!links_.current || !links_.current()) return;
    auto number = [this](const char* option) {
      return std::atoi(ui_.tk.call({"winfo", option, w::TASK_LIST}).value.c_str());
    };
    int x = number("rootx") + ui_.px(10);
    int y = number("rooty") + ui_.px(10);
    const std::vector<std::string> rows = ui_.tk.call_list({w::TASK_LIST, "curselection"});
    if (!rows.empty()) {
      const std::vector<std::string> box = ui_.tk.call_list({w::TASK_LIST, "bbox", rows.front()});
      if (box.size() == 4) y = number("rooty") + std::atoi(box[1].c_str()) + std::atoi(box[3].c_str());
    }
    popup(x, y);
  });
  // The menu key is "Menu" on X11 and "App" on Windows; a name the system lacks is skipped.
  for (const char* key : {"<Shift-F10>", "<Key-Menu>", "<Key-App>"}) {
    ui_.tk.call({"catch", tk::Obj::list({"bind", w::TASK_LIST, key, from_keyboard})});
  }
}

void TaskExport::apply_texts() {
  if (ui_.tk.exists(menu_)) ui_.tk.call({menu_, "entryconfigure", 0, "-label", text("menu")});
}

void TaskExport::popup(int x, int y) {
  ui_.tk.configure(menu_, {"-bg", ui_.colour("input"), "-fg", ui_.colour("text"), "-activebackground",
                           ui_.colour("accent"), "-activeforeground", "#ffffff"});
  ui_.tk.call({"tk_popup", menu_, x, y});
}

std::string TaskExport::choose_with_dialog(const std::string& initial_name) {
  const tk::Obj types = tk::Obj::list({tk::Obj::list({"Markdown", tk::Obj::list({".md"})}),
                                       tk::Obj::list({"JSON", tk::Obj::list({".json"})}),
                                       tk::Obj::list({"HTML", tk::Obj::list({".html", ".htm"})})});
  // The dialog itself asks before an existing file is replaced.
  const tk::Result chosen = ui_.tk.call({"tk_getSaveFile", "-parent", ".", "-title", text("title"), "-initialfile",
                                         initial_name, "-defaultextension", ".md", "-filetypes", types});
  return chosen.ok ? chosen.value : "";
}

void TaskExport::export_current() {
  const std::shared_ptr<Task> task = links_.current ? links_.current() : nullptr;
  if (!task) return;
  const std::string title = task->name.empty() ? ui_.t("new_task") : task->name;
  const std::string initial = exporter::default_file_name(title);
  const std::string file = links_.choose_file ? links_.choose_file(initial) : choose_with_dialog(initial);
  if (file.empty()) return;

  exporter::Conversation conversation;
  conversation.title = title;
  conversation.model = links_.model_name ? links_.model_name(task->model_id) : "";
  conversation.messages = task->history;
  conversation.stored = task->to_json();
  if (!conversation.model.empty()) conversation.stored["model_name"] = conversation.model;
  const std::filesystem::path path = text::to_path(file);
  const exporter::Outcome outcome = exporter::write(path, conversation, /*replace=*/true);
  std::string message;
  if (outcome == exporter::Outcome::no_folder) message = text("no_folder") + text::from_path(path.parent_path());
  if (outcome == exporter::Outcome::failed) message = text("failed") + file;
  if (outcome == exporter::Outcome::unknown_format) message = text("format") + file;
  if (message.empty()) return;
  if (links_.report) {
    links_.report(message);
  } else {
    ui_.tk.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title", text("title"), "-message", message});
  }
}

}  // namespace quindle::desk
