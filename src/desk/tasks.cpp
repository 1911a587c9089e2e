// Tasks, the model list and menu, binding a model to the current task, agent mode,
// the task store and the dialogs that name a task and add a cloud model.
#include "desk/workbench.h"

#include "core/base/text.h"
#include "core/engine/modelman.h"

namespace quindle::desk {

// ---- the store ----

std::optional<std::string> Workbench::load_sessions() {
  // The loaded tasks, the sequence number and the store flag replace what memory held. The id of
  // the last current task is handed back rather than applied, because the task list has no rows to
  // select until restore_tasks fills it.
  TaskStore store = load_task_store(text::to_path(options_.base));
  tasks_ = std::move(store.tasks);
  task_seq_ = store.seq;
  // A task from the previously held store must not stay current, or later edits and saves would go
  // to a record that is no longer in tasks_.
  current_.reset();
  // From here on save_sessions writes; until this is set it returns without touching the disk.
  store_loaded_ = true;
  return store.current_id;
}

void Workbench::save_sessions() {
  // Signed out, memory holds no store: writing would wipe the one on disk.
  if (!store_loaded_) return;
  // The store is put together afresh for each save. Its task list shares the Task records with
  // tasks_ through shared pointers, so no conversation is copied here.
  TaskStore store;
  store.tasks = tasks_;
  store.seq = task_seq_;
  // With no current task the id stays unset, and save_task_store writes it as null.
  if (current_) store.current_id = current_->id;
  save_task_store(text::to_path(options_.base), store);  // a failed save keeps the state in memory
}

// Rows are inserted in the order of tasks_, so a listbox row number is also an index into tasks_.
// select_task and on_task_select rely on this.
void Workbench::restore_tasks(const std::optional<std::string>& current_id) {
  tk_.call({w::TASK_LIST, "delete", 0, "end"});
  for (const auto& task : tasks_) {
    tk_.call({w::TASK_LIST, "insert", "end", task->name.empty() ? t("new_task") : task->name});
  }
  if (tasks_.empty()) return;
  // Row 0 is the fallback when no id was stored or when the stored id matches no task, so a
  // non-empty store always ends with a task selected.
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
  // Tk raises <<ListboxSelect>> for the user's own selections, not for those set by a call, so
  // highlighting the row in select_row does not switch the task and this has to follow it.
  select_task(index);
}

// ---- tasks ----

void Workbench::select_row(const std::string& list, long long index) {
  tk_.call({list, "selection", "clear", 0, "end"});
  tk_.call({list, "selection", "set", static_cast<int>(index)});
  tk_.call({list, "activate", static_cast<int>(index)});
  tk_.call({list, "see", static_cast<int>(index)});
}

// Builds the prompt and returns at once; the task is created later in finish, which every way out
// of the dialog calls: OK and Return with true, Cancel, Escape and the window's close button with
// false.
void Workbench::new_task() {
  // The name prompt does not block the event loop, so running turns keep streaming;
  // its input grab keeps it modal for the user.
  const std::string dialog = new_dialog("taskname", "Quindle", 300, 120);
  const std::string label = dialog + ".label";
  const std::string entry = dialog + ".entry";
  const std::string row = dialog + ".row";
  make("label", label, {"-text", t("task_name_ph"), "-font", font(11), "-bg", colour("panel"),
                        "-fg", colour("text"), "-anchor", "w"});
  pack(label, {"-fill", "x", "-padx", 16, "-pady", tk::Obj::list({16, 6})});
  make("entry", entry, {"-font", font(11), "-relief", "flat", "-bd", 0, "-highlightthickness", 0,
                        "-bg", colour("input"), "-fg", colour("text"), "-insertbackground", colour("text")});
  pack(entry, {"-fill", "x", "-padx", 16, "-ipady", 6});
  make("frame", row, {"-bg", colour("panel")});
  pack(row, {"-fill", "x", "-padx", 16, "-pady", tk::Obj::list({10, 14})});

  // The widget paths are captured by value because the handlers run long after new_task has
  // returned.
  auto finish = [this, dialog, entry](bool ok) {
    // The first call destroys the dialog, so a second event for the same prompt stops here instead
    // of adding another task.
    if (!tk_.exists(dialog)) return;
    // The entry has to be read before the dialog is destroyed, since its widget goes with it.
    const std::string name = ok ? tk_.call({entry, "get"}).value : "";
    tk_.call({"destroy", dialog});
    // A cancelled or empty prompt still creates a task, under a numbered name.
    const std::string chosen = name.empty() ? t("new_task") + " " + std::to_string(task_seq_) : name;
    auto task = std::make_shared<Task>();
    // The id and the fallback name use the same number before it is advanced: with task_seq_ at 5,
    // an unnamed task gets id "t5" and a name ending in " 5", and the next one takes 6.
    task->id = "t" + std::to_string(task_seq_);
    task->name = chosen;
    // A new task starts on the first model of the list, or on the built-in id when the scan found
    // none, so model_id is set either way.
    task->model_id = models_.empty() ? modelman::BUILTIN_ID : models_.front().id;
    ++task_seq_;
    tasks_.push_back(task);
    tk_.call({w::TASK_LIST, "insert", "end", chosen});
    // The task and its row were both appended, so the last index fits both: with two tasks before,
    // the new one is at 2.
    const long long index = static_cast<long long>(tasks_.size()) - 1;
    select_row(w::TASK_LIST, index);
    select_task(index);
    save_sessions();
  };
  make("button", row + ".ok", {"-text", "OK", "-font", font(11), "-relief", "flat", "-bd", 0,
                               "-bg", colour("accent"), "-fg", "#ffffff",
                               "-command", tk_.command([finish] { finish(true); })});
  make("button", row + ".cancel", {"-text", t("cancel"), "-font", font(11), "-relief", "flat", "-bd", 0,
                                   "-bg", colour("input"), "-fg", colour("text"),
                                   "-command", tk_.command([finish] { finish(false); })});
  pack(row + ".ok", {"-side", "left", "-expand", 1, "-fill", "x", "-padx", tk::Obj::list({0, 6})});
  pack(row + ".cancel", {"-side", "left", "-expand", 1, "-fill", "x"});
  bind(entry, "<Return>", [finish] { finish(true); });
  bind(entry, "<Escape>", [finish] { finish(false); });
  // Without this handler Tk would simply destroy the window, and closing it would create no task,
  // unlike Cancel.
  tk_.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", tk_.command([finish] { finish(false); })});
  tk_.call({"focus", entry});
  grab(dialog);
}

void Workbench::on_task_select() {
  const std::vector<std::string> rows = tk_.call_list({w::TASK_LIST, "curselection"});
  if (rows.empty()) return;
  select_task(std::stoll(rows.front()));
}

// Makes a task current and redraws the chat, the agent switch and the model choice from its
// record. An index outside tasks_ is ignored and leaves the current task as it was.
void Workbench::select_task(long long index) {
  if (index < 0 || index >= static_cast<long long>(tasks_.size())) return;
  // This must come before MODEL_VAR is set below: the write trace runs on_model_menu at once,
  // which binds current_ to the named model. With the old task still current, that task would be
  // given the new one's model.
  current_ = tasks_[static_cast<std::size_t>(index)];
  save_sessions();

  clear_chat();
  for (const ChatMessage& message : current_->history) {
    append_msg(message_role(message), message_content(message), jsonutil::get_string(message, "ts"));
  }
  set_agent_check(current_->agent_mode);

  // Stays -1 when the task's model is not in the scanned list; otherwise it serves both as an
  // index into models_ and as the row in the model list.
  long long found = -1;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (models_[i].id == current_->model_id) {
      found = static_cast<long long>(i);
      break;
    }
  }
  if (found >= 0) {
    tk_.call({"set", w::MODEL_VAR, models_[static_cast<std::size_t>(found)].name});
    select_row(w::MODEL_LIST, found);
  } else {
    // Binding by name rebinds a task whose model has gone to the first model.
    if (!models_.empty()) tk_.call({"set", w::MODEL_VAR, models_.front().name});
    tk_.call({w::MODEL_LIST, "selection", "clear", 0, "end"});
  }
  reset_turn_state();
}

// Setting the variable redraws the check button without running its command, so showing a task
// does not call on_agent_toggle.
void Workbench::set_agent_check(bool on) { tk_.call({"set", w::AGENT_VAR, on ? 1 : 0}); }

void Workbench::on_agent_toggle() {
  if (!current_) return;
  // Tk updates a check button's variable before it runs the command, so this reads the state after
  // the click.
  current_->agent_mode = tk_.call({"set", w::AGENT_VAR}).value == "1";
  save_sessions();
}

// ---- models ----

void Workbench::refresh_models() {
  const json* cloud = jsonutil::get_member(cfg_, "cloud_models");
  // An absent cloud_models setting is scanned as an empty array. The list and the menu below are
  // both rebuilt from this result, in its order.
  models_ = modelman::scan(text::to_path(options_.base), cloud != nullptr ? *cloud : json::array());
  tk_.call({w::MODEL_LIST, "delete", 0, "end"});
  for (const ModelConfig& model : models_) tk_.call({w::MODEL_LIST, "insert", "end", model.name});
  // This placeholder row has no entry in models_ behind it.
  if (models_.empty()) tk_.call({w::MODEL_LIST, "insert", "end", t("no_models")});
  build_model_menu();
}

void Workbench::build_model_menu() {
  tk_.call({w::MODEL_MENU_LIST, "delete", 0, "end"});
  for (const ModelConfig& model : models_) {
    tk_.call({w::MODEL_MENU_LIST, "add", "radiobutton", "-label", model.name, "-variable", w::MODEL_VAR,
              "-value", model.name});
  }
  // With no models the variable is left alone, so the trace does not fire and the current task
  // keeps its model_id.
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
  // The write fires the trace even when the value is unchanged. If the current task's model has
  // left the list, value is still the first model's name, and on_model_menu binds the task to it
  // and saves.
  tk_.call({"set", w::MODEL_VAR, value});
}

// Runs on each write to MODEL_VAR once wire_main has set the trace, whether the user picked a menu
// entry or the code set the variable.
void Workbench::on_model_menu() {
  if (!current_) return;
  const std::string value = tk_.call({"set", w::MODEL_VAR}).value;
  for (const ModelConfig& model : models_) {
    if (model.name == value) {
      current_->model_id = model.id;
      break;
    }
  }
  save_sessions();
}

void Workbench::on_model_select() {
  const std::vector<std::string> rows = tk_.call_list({w::MODEL_LIST, "curselection"});
  if (rows.empty() || !current_) return;
  const std::string name = tk_.call({w::MODEL_LIST, "get", std::stoi(rows.front())}).value;
  for (const ModelConfig& model : models_) {
    if (model.name == name) {
      current_->model_id = model.id;
      // The trace calls on_model_menu before this returns; model_id is already set, so the menu
      // and the list agree on the model.
      tk_.call({"set", w::MODEL_VAR, name});
      break;
    }
  }
  save_sessions();
}

// Gives a usable configuration for any id: the matching model, else the first in the list, else
// the built-in entry when the list is empty.
ModelConfig Workbench::model_by_id(const std::string& id) const {
  for (const ModelConfig& model : models_) {
    if (model.id == id) return model;
  }
  if (!models_.empty()) return models_.front();
  return modelman::builtin_entry();
}

void Workbench::add_cloud_dialog() {
  const std::string dialog = new_dialog("cloud", t("add_cloud"), 360, 240);
  // Each pair is a label's text key and a field name. The field name also ends the entry's widget
  // path, which save uses to read the value back, so the two must stay the same.
  const std::pair<const char*, const char*> rows[] = {
      {"cloud_name", "name"}, {"cloud_url", "base_url"}, {"cloud_key", "api_key"}, {"cloud_model", "model"}};
  int row = 0;
  for (const auto& [label_key, field] : rows) {
    const std::string label = dialog + "." + field + "_label";
    const std::string entry = dialog + "." + field;
    make("label", label, {"-text", t(label_key), "-font", font(10), "-bg", colour("panel"),
                          "-fg", colour("muted"), "-anchor", "w"});
    tk_.call({"grid", label, "-row", row, "-column", 0, "-sticky", "w", "-padx", 12, "-pady", 6});
    std::vector<tk::Obj> options{"-width", 30, "-relief", "flat", "-bd", 0, "-highlightthickness", 0,
                                 "-font", font(11), "-bg", colour("input"), "-fg", colour("text"),
                                 "-insertbackground", colour("text")};
    // Tk shows an asterisk for each character typed here, while "get" still returns the real text.
    if (std::string(field) == "api_key") {
      options.emplace_back("-show");
      options.emplace_back("*");
    }
    make("entry", entry, options);
    tk_.call({"grid", entry, "-row", row, "-column", 1, "-padx", 8, "-pady", 6});
    ++row;
  }
  auto save = [this, dialog] {
    if (!tk_.exists(dialog)) return;
    auto field = [&](const char* name) { return tk_.call({dialog + "." + name, "get"}).value; };
    std::string name = field("name");
    // The name also forms the id, so an empty one is replaced first: a blank field gives name
    // "cloud" and id "cloud:cloud".
    if (name.empty()) name = "cloud";
    json entry = json::object();
    entry["id"] = "cloud:" + name;
    entry["name"] = name;
    entry["base_url"] = field("base_url");
    entry["api_key"] = field("api_key");
    entry["model"] = field("model");
    // A missing or mistyped setting becomes an empty array first, because push_back on a JSON
    // object or string would throw.
    if (!cfg_.contains("cloud_models") || !cfg_["cloud_models"].is_array()) cfg_["cloud_models"] = json::array();
    cfg_["cloud_models"].push_back(entry);
    save_cfg();
    // The scan reads cfg_, so it has to follow the push for the new model to appear in the list
    // and menu.
    refresh_models();
    tk_.call({"destroy", dialog});
  };
  auto cancel = [this, dialog] { tk_.call({"destroy", dialog}); };
  make("button", dialog + ".save",
       {"-text", t("save"), "-font", font(11, true), "-relief", "flat", "-bd", 0, "-highlightthickness", 0,
        "-bg", colour("accent"), "-fg", "#ffffff", "-pady", 6, "-command", tk_.command(save)});
  // The four fields fill grid rows 0 to 3, which puts the buttons on row 4; another field would
  // need this number moved too.
  tk_.call({"grid", dialog + ".save", "-row", 4, "-column", 0, "-padx", 12, "-pady", 12});
  make("button", dialog + ".cancel",
       {"-text", t("cancel"), "-font", font(11), "-relief", "flat", "-bd", 0, "-highlightthickness", 0,
        "-bg", colour("input"), "-fg", colour("text"), "-pady", 6, "-command", tk_.command(cancel)});
  tk_.call({"grid", dialog + ".cancel", "-row", 4, "-column", 1, "-padx", 8, "-pady", 12});
}

// ---- dialogs ----

std::string Workbench::new_dialog(const std::string& stem, const std::string& title, int min_w, int min_h) {
  // The counter makes each path new, for example ".taskname3" and then ".cloud4", since Tk refuses
  // to create a widget whose path is already in use.
  const std::string path = "." + stem + std::to_string(++dialog_seq_);
  make("toplevel", path, {"-bg", colour("panel")});
  tk_.call({"wm", "title", path, title});
  tk_.call({"wm", "minsize", path, min_w, min_h});
  tk_.call({"wm", "transient", path, "."});
  last_dialog_ = path;
  return path;
}

void Workbench::grab(const std::string& dialog) {
  // The grab needs a viewable window; without one the dialog opens ungrabbed.
  tk_.call({"update", "idletasks"});
  // Tcl's catch turns a failed grab into a return value instead of an error, and the list passes
  // the whole command as its single script argument.
  tk_.call({"catch", tk::Obj::list({"grab", "set", dialog})});
}

// ---- wiring ----

void Workbench::wire_main() {
  tk_.configure(w::NEW_TASK, {"-command", tk_.command([this] { new_task(); })});
  tk_.configure(w::REFRESH, {"-command", tk_.command([this] { refresh_models(); })});
  tk_.configure(w::ADD_CLOUD, {"-command", tk_.command([this] { add_cloud_dialog(); })});
  tk_.configure(w::AGENT_CHECK, {"-command", tk_.command([this] { on_agent_toggle(); })});
  tk_.configure(w::SEND, {"-command", tk_.command([this] { send(); })});
  tk_.configure(w::STOP, {"-command", tk_.command([this] { on_stop(); })});
  tk_.configure(w::TRACE_CLEAR, {"-command", tk_.command([this] { _trace_clear(); })});
  bind(w::TASK_LIST, "<<ListboxSelect>>", [this] { on_task_select(); });
  bind(w::MODEL_LIST, "<<ListboxSelect>>", [this] { on_model_select(); });
  // "break" keeps the text widget's own Return binding from adding a line feed.
  tk_.call({"bind", w::INPUT, "<Control-Return>", tk_.command([this] { send(); }) + "; break"});
  // Tcl appends the variable's name, index and operation to a trace command, so the callback must
  // accept arguments; they are ignored, and on_model_menu reads the variable itself.
  model_trace_cmd_ = tk_.command(tk::Interp::Fn([this](const std::vector<std::string>&) { on_model_menu(); }));
  tk_.call({"trace", "add", "variable", w::MODEL_VAR, "write", model_trace_cmd_});
}

}  // namespace quindle::desk
