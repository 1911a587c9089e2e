#include "desk/taskpanel.h"

#include "core/engine/modelman.h"
#include "core/state/config.h"
#include "core/base/text.h"

namespace quindle::desk {
namespace {

// Room for the agent-mode switch and the busy text beside the menu at the
// window's minimum width.
constexpr std::size_t MODEL_MENU_CHARS = 28;

}  // namespace

TaskPanel::TaskPanel(Ui& ui, ChatView& chat, Links links) : ui_(ui), chat_(chat), links_(std::move(links)) {}

TaskPanel::~TaskPanel() {
  if (!model_trace_cmd_.empty()) {
    ui_.tk.call({"trace", "remove", "variable", w::MODEL_VAR, "write", model_trace_cmd_});
  }
}

std::string TaskPanel::elide(const std::string& name) {
  if (text::length(name) <= MODEL_MENU_CHARS) return name;
  return text::cut(name, MODEL_MENU_CHARS - 1) + "\u2026";
}

// ---- widgets ----

void TaskPanel::build_panel() {
  ui_.make("frame", w::LEFT, {"-width", ui_.px(250), "-bd", 0, "-highlightthickness", 0});
  ui_.style(w::LEFT, {{"-bg", "panel"}});
  ui_.tk.call({"pack", "propagate", w::LEFT, 0});
  ui_.pack(w::LEFT, {"-side", "left", "-fill", "y"});

  ui_.make_flat_button(w::NEW_TASK, "accent", "white",
                       {"-font", ui_.font(11, true), "-pady", ui_.px(6), "-command", ui_.tk.command([this] { new_task(); })});
  ui_.pack(w::NEW_TASK, {"-side", "top", "-fill", "x", "-padx", ui_.px(10), "-pady", ui_.px(10)});

  ui_.make("label", w::LEFT_EMPTY, {"-text", "", "-font", ui_.font(10)});
  ui_.style(w::LEFT_EMPTY, {{"-bg", "panel"}});
  ui_.pack(w::LEFT_EMPTY, {"-side", "top", "-padx", ui_.px(12), "-pady", ui_.px2(4, 0)});

  auto heading = [this](const std::string& path) {
    ui_.make("label", path, {"-font", ui_.font(10), "-anchor", "w"});
    ui_.style(path, {{"-bg", "panel"}, {"-fg", "muted"}});
    ui_.pack(path, {"-side", "top", "-fill", "x", "-padx", ui_.px(12), "-pady", ui_.px2(4, 0)});
  };
  auto list = [this](const std::string& path) {
    // Equal small requests so the two lists share the free height equally.
    ui_.make("listbox", path,
             {"-bd", 0, "-relief", "flat", "-highlightthickness", 0, "-font", ui_.font(11), "-height", 1,
              "-activestyle", "none", "-exportselection", 0});
    ui_.style(path, {{"-bg", "panel"}, {"-fg", "text"}, {"-selectbackground", "accent"}, {"-selectforeground", "white"}});
    ui_.pack(path, {"-side", "top", "-fill", "both", "-expand", 1, "-padx", ui_.px(8), "-pady", ui_.px(4)});
  };

  heading(w::TASKS_HEAD);
  list(w::TASK_LIST);
  ui_.make("frame", w::LEFT_SEP, {"-height", ui_.px(1), "-bd", 0, "-highlightthickness", 0});
  ui_.style(w::LEFT_SEP, {{"-bg", "line"}});
  ui_.pack(w::LEFT_SEP, {"-side", "top", "-fill", "x", "-padx", ui_.px(10), "-pady", ui_.px(6)});
  heading(w::MODELS_HEAD);
  list(w::MODEL_LIST);

  ui_.make_flat_button(w::REFRESH, "input", "text",
                       {"-font", ui_.font(10), "-pady", ui_.px(5), "-command", ui_.tk.command([this] { refresh_models(); })});
  ui_.pack(w::REFRESH, {"-side", "top", "-fill", "x", "-padx", ui_.px(10), "-pady", ui_.px2(4, 4)});
  ui_.make_flat_button(w::ADD_CLOUD, "input", "text",
                       {"-font", ui_.font(10), "-pady", ui_.px(5), "-command", ui_.tk.command([this] { add_cloud_dialog(); })});
  ui_.pack(w::ADD_CLOUD, {"-side", "top", "-fill", "x", "-padx", ui_.px(10), "-pady", ui_.px2(0, 10)});

  ui_.bind(w::TASK_LIST, "<<ListboxSelect>>", [this] { on_task_select(); });
  ui_.bind(w::MODEL_LIST, "<<ListboxSelect>>", [this] { on_model_select(); });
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

  model_trace_cmd_ =
      ui_.tk.command(tk::Interp::Fn([this](const std::vector<std::string>&) { on_model_menu(); }));
  ui_.tk.call({"trace", "add", "variable", w::MODEL_VAR, "write", model_trace_cmd_});
}

void TaskPanel::apply_texts() {
  const std::pair<const std::string*, const char*> texts[] = {
      {&w::NEW_TASK, "new_task"}, {&w::TASKS_HEAD, "tasks"},       {&w::MODELS_HEAD, "models"},
      {&w::REFRESH, "refresh"},   {&w::ADD_CLOUD, "add_cloud"},    {&w::AGENT_CHECK, "agent_mode"},
  };
  for (const auto& [path, key] : texts) ui_.set_text(*path, ui_.t(key));
}

// ---- the store ----

void TaskPanel::load_and_show() {
  TaskStore store = load_task_store(text::to_path(links_.base));
  tasks_ = std::move(store.tasks);
  task_seq_ = store.seq;
  current_.reset();
  store_loaded_ = true;
  restore(store.current_id);
}

void TaskPanel::save() {
  // Signed out, memory holds no store: writing would wipe the one on disk.
  if (!store_loaded_) return;
  TaskStore store;
  store.tasks = tasks_;
  store.seq = task_seq_;
  if (current_) store.current_id = current_->id;
  save_task_store(text::to_path(links_.base), store);  // a failed save keeps the state in memory
}

void TaskPanel::forget() {
  store_loaded_ = false;
  current_.reset();
  tasks_.clear();
  task_seq_ = 1;
  ui_.tk.call({w::TASK_LIST, "delete", 0, "end"});
  ui_.tk.call({"set", w::MODEL_VAR, ""});
}

bool TaskPanel::holds(const std::shared_ptr<Task>& task) const {
  for (const auto& known : tasks_) {
    if (known == task) return true;
  }
  return false;
}

void TaskPanel::restore(const std::optional<std::string>& current_id) {
  ui_.tk.call({w::TASK_LIST, "delete", 0, "end"});
  for (const auto& task : tasks_) {
    ui_.tk.call({w::TASK_LIST, "insert", "end", task->name.empty() ? ui_.t("new_task") : task->name});
  }
  if (tasks_.empty()) return;
  long long index = 0;
  if (current_id) {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i]->id == *current_id) {
        index = static_cast<long long>(i);
        break;
      }
    }
  }
  select_row(w::TASK_LIST, index);
  select_task(index);
}

// ---- tasks ----

void TaskPanel::select_row(const std::string& list, long long index) {
  ui_.tk.call({list, "selection", "clear", 0, "end"});
  ui_.tk.call({list, "selection", "set", static_cast<int>(index)});
  ui_.tk.call({list, "activate", static_cast<int>(index)});
  ui_.tk.call({list, "see", static_cast<int>(index)});
}

void TaskPanel::new_task() {
  // The name prompt does not block the event loop, so running turns keep streaming;
  // its input grab keeps it modal for the user.
  const std::string dialog = ui_.new_dialog("taskname", "Quindle", 300, 120);
  const std::string label = dialog + ".label";
  const std::string entry = dialog + ".entry";
  const std::string row = dialog + ".row";
  ui_.make("label", label, {"-text", ui_.t("task_name_ph"), "-font", ui_.font(11), "-bg", ui_.colour("panel"),
                            "-fg", ui_.colour("text"), "-anchor", "w"});
  ui_.pack(label, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(16, 6)});
  ui_.dialog_entry(entry);
  ui_.pack(entry, {"-fill", "x", "-padx", ui_.px(16), "-ipady", ui_.px(6)});
  ui_.make("frame", row, {"-bg", ui_.colour("panel")});
  ui_.pack(row, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(10, 14)});

  auto finish = [this, dialog, entry](bool ok) {
    if (!ui_.tk.exists(dialog)) return;
    const std::string name = ok ? ui_.tk.call({entry, "get"}).value : "";
    ui_.tk.call({"destroy", dialog});
    // A cancelled or empty prompt still creates a task, under a numbered name.
    const std::string chosen = name.empty() ? ui_.t("new_task") + " " + std::to_string(task_seq_) : name;
    auto task = std::make_shared<Task>();
    task->id = "t" + std::to_string(task_seq_);
    task->name = chosen;
    task->model_id = models_.empty() ? modelman::BUILTIN_ID : models_.front().id;
    ++task_seq_;
    tasks_.push_back(task);
    ui_.tk.call({w::TASK_LIST, "insert", "end", chosen});
    const long long index = static_cast<long long>(tasks_.size()) - 1;
    select_row(w::TASK_LIST, index);
    select_task(index);
    save();
    // A new task is there to be talked to.
    ui_.focus(w::INPUT);
  };
  ui_.dialog_button(dialog, row + ".ok", "OK", true, [finish] { finish(true); });
  ui_.dialog_button(dialog, row + ".cancel", ui_.t("cancel"), false, [finish] { finish(false); });
  ui_.pack(row + ".ok", {"-side", "left", "-expand", 1, "-fill", "x", "-padx", ui_.px2(0, 6)});
  ui_.pack(row + ".cancel", {"-side", "left", "-expand", 1, "-fill", "x"});
  // Escape cancels the prompt, which still creates a task under a numbered name.
  ui_.dialog_keys(dialog, [finish] { finish(true); }, [finish] { finish(false); });
  ui_.tk.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", ui_.dialog_command(dialog, [finish] { finish(false); })});
  ui_.tk.call({"focus", entry});
  ui_.grab(dialog);
}

void TaskPanel::on_task_select() {
  const std::vector<std::string> rows = ui_.tk.call_list({w::TASK_LIST, "curselection"});
  if (rows.empty()) return;
  select_task(std::stoll(rows.front()));
}

void TaskPanel::select_task(long long index) {
  if (index < 0 || index >= static_cast<long long>(tasks_.size())) return;
  current_ = tasks_[static_cast<std::size_t>(index)];
  save();

  chat_.show_history(current_->history);
  ui_.tk.call({"set", w::AGENT_VAR, current_->agent_mode ? 1 : 0});

  long long found = -1;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (models_[i].id == current_->model_id) {
      found = static_cast<long long>(i);
      break;
    }
  }
  if (found >= 0) {
    ui_.tk.call({"set", w::MODEL_VAR, models_[static_cast<std::size_t>(found)].name});
    select_row(w::MODEL_LIST, found);
  } else {
    // Binding by name rebinds a task whose model has gone to the first model.
    if (!models_.empty()) ui_.tk.call({"set", w::MODEL_VAR, models_.front().name});
    ui_.tk.call({w::MODEL_LIST, "selection", "clear", 0, "end"});
  }
  if (links_.task_shown) links_.task_shown();
}

void TaskPanel::on_agent_toggle() {
  if (!current_) return;
  current_->agent_mode = ui_.tk.call({"set", w::AGENT_VAR}).value == "1";
  save();
}

// ---- models ----

void TaskPanel::refresh_models() {
  const json* cloud = jsonutil::get_member(*links_.cfg, "cloud_models");
  models_ = modelman::scan(text::to_path(links_.base), cloud != nullptr ? *cloud : json::array(),
                           config::shared_models_dir());
  ui_.tk.call({w::MODEL_LIST, "delete", 0, "end"});
  for (const ModelConfig& model : models_) ui_.tk.call({w::MODEL_LIST, "insert", "end", model.name});
  if (models_.empty()) ui_.tk.call({w::MODEL_LIST, "insert", "end", ui_.t("no_models")});
  build_model_menu();
}

void TaskPanel::build_model_menu() {
  ui_.tk.call({w::MODEL_MENU_LIST, "delete", 0, "end"});
  for (const ModelConfig& model : models_) {
    ui_.tk.call({w::MODEL_MENU_LIST, "add", "radiobutton", "-label", model.name, "-variable", w::MODEL_VAR,
                 "-value", model.name});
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
  ui_.set_text(w::MODEL_MENU, elide(value));
  if (!current_) return;
  for (const ModelConfig& model : models_) {
    if (model.name == value) {
      // Showing a task sets the menu to its own model: nothing to write then.
      if (current_->model_id == model.id) return;
      current_->model_id = model.id;
      break;
    }
  }
  save();
}

void TaskPanel::on_model_select() {
  const std::vector<std::string> rows = ui_.tk.call_list({w::MODEL_LIST, "curselection"});
  if (rows.empty() || !current_) return;
  const std::string name = ui_.tk.call({w::MODEL_LIST, "get", std::stoi(rows.front())}).value;
  for (const ModelConfig& model : models_) {
    if (model.name == name) {
      current_->model_id = model.id;
      ui_.tk.call({"set", w::MODEL_VAR, name});
      break;
    }
  }
  save();
}

ModelConfig TaskPanel::model_by_id(const std::string& id) const {
  for (const ModelConfig& model : models_) {
    if (model.id == id) return model;
  }
  if (!models_.empty()) return models_.front();
  return modelman::builtin_entry();
}

void TaskPanel::add_cloud_dialog() {
  const std::string dialog = ui_.new_dialog("cloud", ui_.t("add_cloud"), 360, 240);
  const std::pair<const char*, const char*> rows[] = {
      {"cloud_name", "name"}, {"cloud_url", "base_url"}, {"cloud_key", "api_key"}, {"cloud_model", "model"}};
  int row = 0;
  for (const auto& [label_key, field] : rows) {
    const std::string label = dialog + "." + field + "_label";
    const std::string entry = dialog + "." + field;
    ui_.make("label", label, {"-text", ui_.t(label_key), "-font", ui_.font(10), "-bg", ui_.colour("panel"),
                              "-fg", ui_.colour("muted"), "-anchor", "w"});
    ui_.tk.call({"grid", label, "-row", row, "-column", 0, "-sticky", "w", "-padx", ui_.px(12), "-pady", ui_.px(6)});
    std::vector<tk::Obj> options{"-width", 30};
    if (std::string(field) == "api_key") {
      options.emplace_back("-show");
      options.emplace_back("*");
    }
    ui_.dialog_entry(entry, options);
    ui_.tk.call({"grid", entry, "-row", row, "-column", 1, "-padx", ui_.px(8), "-pady", ui_.px(6)});
    ++row;
  }
  auto save = [this, dialog] {
    if (!ui_.tk.exists(dialog)) return;
    auto field = [&](const char* name) { return ui_.tk.call({dialog + "." + name, "get"}).value; };
    std::string name = field("name");
    if (name.empty()) name = "cloud";
    json entry = json::object();
    entry["id"] = "cloud:" + name;
    entry["name"] = name;
    entry["base_url"] = field("base_url");
    entry["api_key"] = field("api_key");
    entry["model"] = field("model");
    json& cfg = *links_.cfg;
    if (!cfg.contains("cloud_models") || !cfg["cloud_models"].is_array()) cfg["cloud_models"] = json::array();
    cfg["cloud_models"].push_back(entry);
    links_.save_cfg();
    refresh_models();
    ui_.tk.call({"destroy", dialog});
  };
  auto cancel = [this, dialog] { ui_.tk.call({"destroy", dialog}); };
  ui_.dialog_button(dialog, dialog + ".save", ui_.t("save"), true, save);
  ui_.tk.call({"grid", dialog + ".save", "-row", 4, "-column", 0, "-padx", ui_.px(12), "-pady", ui_.px(12)});
  ui_.dialog_button(dialog, dialog + ".cancel", ui_.t("cancel"), false, cancel);
  ui_.tk.call({"grid", dialog + ".cancel", "-row", 4, "-column", 1, "-padx", ui_.px(8), "-pady", ui_.px(12)});
  ui_.dialog_keys(dialog, save, cancel);
  ui_.tk.call({"focus", dialog + ".name"});
}

}  // namespace quindle::desk
