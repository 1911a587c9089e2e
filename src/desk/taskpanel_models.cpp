#include "desk/taskpanel.h"

#include "core/base/text.h"
#include "core/engine/modelman.h"
#include "core/state/cloud_models.h"
#include "core/state/config.h"
#include "desk/i18n.h"

// The task panel's model list and menu: the models on offer, the one the current task
// is bound to, agent mode beside the menu, and the cloud models' menu entries.
namespace quindle::desk {
namespace {

// Room for the agent-mode switch and the busy text beside the menu at the
// window's minimum width.
constexpr std::size_t MODEL_MENU_CHARS = 28;
constexpr std::size_t NARROW_MODEL_MENU_CHARS = 16;

}  // namespace

std::string TaskPanel::elide(const std::string& name) const {
  const std::size_t chars = narrow_ ? NARROW_MODEL_MENU_CHARS : MODEL_MENU_CHARS;
  if (text::length(name) <= chars) return name;
  return text::cut(name, chars - 1) + "\u2026";
}

void TaskPanel::set_narrow(bool narrow) {
  narrow_ = narrow;
  ui_.set_text(w::MODEL_MENU, elide(ui_.tk.call({"set", w::MODEL_VAR}).value));
  show_documents_choice();
}

void TaskPanel::build_bottom_row() {
  ui_.tk.call({"set", w::MODEL_VAR, ""});
  // The label is set from the variable, shortened, so a long name never pushes the
  // rest of the row out of the window.
  ui_.make("menubutton", w::MODEL_MENU,
           {"-text", "", "-menu", w::MODEL_MENU_LIST, "-indicatoron", 1, "-relief", "flat", "-bd", 0,
            "-highlightthickness", 0, "-font", ui_.font(10), "-padx", ui_.px(8), "-pady", ui_.px(4), "-direction", "above"});
  ui_.style(w::MODEL_MENU, {{"-bg", "input"}, {"-fg", "text"}, {"-activebackground", "input"}, {"-activeforeground", "text"}});
  ui_.make("menu", w::MODEL_MENU_LIST, {"-tearoff", 0, "-font", ui_.font(10), "-relief", "flat", "-bd", 0});
  ui_.style(w::MODEL_MENU_LIST,
            {{"-bg", "input"}, {"-fg", "text"}, {"-activebackground", "accent"}, {"-activeforeground", "white"}});
  ui_.pack(w::MODEL_MENU, {"-side", "left", "-padx", ui_.px2(0, 8)});
  // A Tab stop, though without a focus ring: the keyboard opens it as a click does.
  ui_.tk.configure(w::MODEL_MENU, {"-takefocus", 1});
  for (const char* key : {"<space>", "<Return>", "<Down>"}) ui_.bind_key(w::MODEL_MENU, key, [this] { open_model_menu(); });

  ui_.tk.call({"set", w::AGENT_VAR, 0});
  ui_.make("checkbutton", w::AGENT_CHECK,
           {"-variable", w::AGENT_VAR, "-font", ui_.font(10), "-bd", 0, "-relief", "flat",
            "-command", ui_.tk.command([this] { on_agent_toggle(); })});
  ui_.style(w::AGENT_CHECK, {{"-bg", "bg"},
                             {"-fg", "muted"},
                             {"-selectcolor", "input"},
                             {"-activebackground", "bg"},
                             {"-activeforeground", "text"}});
  ui_.focus_ring(w::AGENT_CHECK, "accent");
  ui_.pack(w::AGENT_CHECK, {"-side", "left"});

  // Beside agent mode: the task's document collection, chosen from a menu read afresh
  // each time it opens.
  ui_.make("menubutton", w::DOCS_MENU,
           {"-text", "", "-menu", w::DOCS_MENU_LIST, "-indicatoron", 1, "-relief", "flat", "-bd", 0,
            "-highlightthickness", 0, "-font", ui_.font(10), "-padx", ui_.px(8), "-pady", ui_.px(4), "-direction", "above",
            "-takefocus", 1});
  ui_.style(w::DOCS_MENU, {{"-bg", "bg"}, {"-fg", "muted"}, {"-activebackground", "bg"}, {"-activeforeground", "text"}});
  ui_.make("menu", w::DOCS_MENU_LIST,
           {"-tearoff", 0, "-font", ui_.font(10), "-relief", "flat", "-bd", 0,
            "-postcommand", ui_.tk.command([this] { build_documents_menu(); })});
  ui_.style(w::DOCS_MENU_LIST,
            {{"-bg", "input"}, {"-fg", "text"}, {"-activebackground", "accent"}, {"-activeforeground", "white"}});
  ui_.pack(w::DOCS_MENU, {"-side", "left", "-padx", ui_.px2(8, 0)});

  ui_.hover_tip(w::MODEL_MENU, [this](int, int) {
    const std::string value = text::visible_controls(ui_.tk.call({"set", w::MODEL_VAR}).value);
    return elide(value) == value ? std::string() : value;
  });

  model_trace_cmd_ =
      ui_.tk.command(tk::Interp::Fn([this](const std::vector<std::string>&) { on_model_menu(); }));
  ui_.tk.call({"trace", "add", "variable", w::MODEL_VAR, "write", model_trace_cmd_});
}

std::vector<TaskPanel::MenuEntry> TaskPanel::cloud_menu_entries() {
  return {
      {"edit_model", "F2", on_selected_cloud(&TaskPanel::edit_cloud_dialog)},
      {"remove_model", "Delete", on_selected_cloud(&TaskPanel::remove_cloud_model)},
  };
}

std::function<void()> TaskPanel::on_selected_cloud(void (TaskPanel::*act)(std::size_t)) {
  return [this, act] {
    if (const auto index = cloud_index_of_row(selected_row(w::MODEL_LIST))) (this->*act)(*index);
  };
}

void TaskPanel::refresh_models() {
  const json* cloud = jsonutil::get_member(*links_.cfg, "cloud_models");
  models_ = modelman::scan(text::to_path(links_.base), cloud != nullptr ? *cloud : json::array(),
                           config::shared_models_dir());
  ui_.tk.call({w::MODEL_LIST, "delete", 0, "end"});
  for (const ModelConfig& model : models_) {
    ui_.tk.call({w::MODEL_LIST, "insert", "end", list_label(text::visible_controls(model.name))});
  }
  if (models_.empty()) ui_.tk.call({w::MODEL_LIST, "insert", "end", ui_.t("no_models")});
  build_model_menu();
  show_model_choice();
}

void TaskPanel::show_model_choice() {
  ui_.tk.call({w::MODEL_LIST, "selection", "clear", 0, "end"});
  if (!current_) return;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (models_[i].id == current_->model_id) {
      select_row(w::MODEL_LIST, static_cast<long long>(i));
      return;
    }
  }
}

void TaskPanel::build_model_menu() {
  ui_.tk.call({w::MODEL_MENU_LIST, "delete", 0, "end"});
  // A model's name comes from its folder or its server: shown with its control
  // characters visible, while the menu still binds by the name itself.
  for (const ModelConfig& model : models_) {
    ui_.tk.call({w::MODEL_MENU_LIST, "add", "radiobutton", "-label", text::visible_controls(model.name), "-variable",
                 w::MODEL_VAR, "-value", model.name});
  }
  if (models_.empty()) return;
  std::string value = models_.front().name;
  if (current_) {
    for (const ModelConfig& model : models_) {
      if (model.id == current_->model_id) {
        value = model.name;
        break;
      }
    }
  }
  ui_.tk.call({"set", w::MODEL_VAR, value});
}

void TaskPanel::open_model_menu() {
  if (models_.empty()) return;
  const std::string value = ui_.tk.call({"set", w::MODEL_VAR}).value;
  int index = 0;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (models_[i].name == value) {
      index = static_cast<int>(i);
      break;
    }
  }
  // The chosen entry opens over the button, ready for the arrow keys.
  const int x = std::stoi(ui_.tk.call({"winfo", "rootx", w::MODEL_MENU}).value);
  const int y = std::stoi(ui_.tk.call({"winfo", "rooty", w::MODEL_MENU}).value);
  ui_.tk.call({"tk_popup", w::MODEL_MENU_LIST, x, y, index});
}

void TaskPanel::on_model_menu() {
  const std::string value = ui_.tk.call({"set", w::MODEL_VAR}).value;
  ui_.set_text(w::MODEL_MENU, elide(text::visible_controls(value)));
  if (!current_) return;
  for (const ModelConfig& model : models_) {
    if (model.name == value) {
      // Showing a task sets the menu to its own model: nothing to write then.
      if (current_->model_id != model.id) {
        current_->model_id = model.id;
        save();
      }
      break;
    }
  }
  show_model_choice();
}

void TaskPanel::on_model_select() {
  const long long row = selected_row(w::MODEL_LIST);
  if (row < 0 || row >= static_cast<long long>(models_.size()) || !current_) return;
  // The menu binds by name, so the list's choice goes through it.
  ui_.tk.call({"set", w::MODEL_VAR, models_[static_cast<std::size_t>(row)].name});
}

ModelConfig TaskPanel::model_by_id(const std::string& id) const {
  for (const ModelConfig& model : models_) {
    if (model.id == id) return model;
  }
  if (!models_.empty()) return models_.front();
  return modelman::builtin_entry();
}

std::optional<std::size_t> TaskPanel::cloud_index_of_row(long long row) const {
  const std::vector<std::size_t> positions = cloud_models::listed(*links_.cfg);
  // The cloud models close the model list, in the configuration's order.
  if (row < 0 || row >= static_cast<long long>(models_.size()) || positions.size() > models_.size()) return std::nullopt;
  const std::size_t first = models_.size() - positions.size();
  if (static_cast<std::size_t>(row) < first) return std::nullopt;
  return positions[static_cast<std::size_t>(row) - first];
}

void TaskPanel::add_cloud_dialog() { cloud_dialog(std::nullopt); }

void TaskPanel::edit_cloud_dialog(std::size_t index) { cloud_dialog(index); }

void TaskPanel::remove_cloud_model(std::size_t index) {
  const cloud_models::Fields fields = cloud_models::fields_at(*links_.cfg, index);
  ui_.confirm_dialog("removecloud", ui_.t("confirm_title"),
                     ui_.t("remove_model_q") + text::visible_controls(fields.name), ui_.t("remove"), ui_.t("cancel"),
                     [this, index, name = fields.name](bool yes) {
                       // No first (see delete_task); then the entry must still be the one asked about.
                       if (!yes || cloud_models::fields_at(*links_.cfg, index).name != name) return;
                       cloud_models::remove(*links_.cfg, index);
                       links_.save_cfg();
                       refresh_models();
                     });
}

}  // namespace quindle::desk
