/*
 * Keeps the tasks of the signed-in account and shows them beside the models in the left panel.
 * stored_ holds the tasks as loaded, whatever their account, and tasks_ the shown ones in list
 * order; both share the same objects, and a list row is an index into tasks_. New, forked,
 * restored, found and clicked tasks go through select_task, which sets current_, saves and redraws
 * what depends on it. save does nothing until load_and_show has run, nor after forget. Dialogs
 * that answer later hold the task itself, since rows may move meanwhile.
 */
#include "desk/taskpanel.h"

#include "core/base/attachment.h"
#include "core/base/text.h"
#include "core/engine/context_budget.h"
#include "core/engine/modelman.h"
#include "core/state/docs/collections.h"
#include "desk/i18n.h"

#include <algorithm>
#include <cstdlib>

namespace quindle::desk {
namespace {

// The panel's width and the lists' side padding, at 96 dpi: a row's text gets what
// is left, less a little air before the edge.
constexpr int PANEL_W = 250, LIST_PADX = 8, ROW_AIR = 8;
// Serves both the lists and the measuring in list_label; with two different sizes names would be
// cut at the wrong place.
constexpr int LIST_FONT = 11;

// The row whose box holds `y`, or -1 (below the last row, or an empty list).
long long row_at(tk::Interp& tk, const std::string& list, int y) {
  // Tk's `nearest` names a row even for a point below the last one, so the row's box is checked as
  // well. With a top of 40 and a height of 18, y from 40 to 59 counts, two pixels more than the
  // box.
  if (tk.call({list, "size"}).value == "0") return -1;
  const long long row = std::atoll(tk.call({list, "nearest", y}).value.c_str());
  const std::vector<std::string> box = tk.call_list({list, "bbox", static_cast<int>(row)});
  // A row that is scrolled out of view has no box, and the list comes back empty.
  if (box.size() < 4) return -1;
  const int top = std::atoi(box[1].c_str()), height = std::atoi(box[3].c_str());
  return y >= top && y < top + height + 2 ? row : -1;
}

}  // namespace

// export_ takes its file chooser, error report and base folder from links_, so links_ must be
// declared before export_ in the class: members are initialised in the order of declaration, not
// in the order written here.
TaskPanel::TaskPanel(Ui& ui, ChatView& chat, Links links)
    : ui_(ui),
      chat_(chat),
      links_(std::move(links)),
      export_(ui, {[this](long long row) {
                     // Makes the row's task current with the same steps as a click; a row out of
                     // range gives an empty pointer and leaves the current task alone.
                     if (row < 0 || row >= static_cast<long long>(tasks_.size())) return std::shared_ptr<Task>();
                     if (tasks_[static_cast<std::size_t>(row)] != current_) {
                       select_row(w::TASK_LIST, row);
                       select_task(row);
                     }
                     return current_;
                   },
                   [this] { return current_; }, [this](const std::string& id) { return model_by_id(id).name; },
                   links_.choose_export_file, links_.report_export_error,
                   attachments_dir(text::to_path(links_.base))}) {}

TaskPanel::~TaskPanel() {
  // Tk keeps the trace until it is removed, and a later write of the variable would run a command
  // of a panel that is gone.
  if (!model_trace_cmd_.empty()) {
    ui_.tk.call({"trace", "remove", "variable", w::MODEL_VAR, "write", model_trace_cmd_});
  }
}

// At 96 dpi the room is 250 - 2 * 8 - 8 = 226 pixels. A name that fits comes back unchanged, and
// full_name_at relies on this to tell whether anything was cut.
std::string TaskPanel::list_label(const std::string& name) const {
  const int room = ui_.px(PANEL_W - 2 * LIST_PADX - ROW_AIR);
  auto width = [this](const std::string& s) {
    return std::atoi(ui_.tk.call({"font", "measure", ui_.font(LIST_FONT), s}).value.c_str());
  };
  if (width(name) <= room) return name;
  // The most characters that fit with the ellipsis.
  std::size_t fits = 0, over = text::length(name);
  // A binary search, as each width is a call to Tk: `fits` characters are known to fit, `over` are
  // taken as too many. With 10 characters of which 6 fit, it tries 5 (fits), 7 (too wide) and 6
  // (fits), and stops as 6 + 1 is no longer below 7. If not even one fits, the ellipsis stands
  // alone.
  while (fits + 1 < over) {
    const std::size_t mid = (fits + over) / 2;
    if (width(text::cut(name, mid) + "\u2026") <= room) {
      fits = mid;
    } else {
      over = mid;
    }
  }
  return text::cut(name, fits) + "\u2026";
}

// ---- widgets ----

void TaskPanel::build_panel() {
  ui_.make("frame", w::LEFT, {"-width", ui_.px(PANEL_W), "-bd", 0, "-highlightthickness", 0});
  ui_.style(w::LEFT, {{"-bg", "panel"}});
  // Keeps the panel at PANEL_W; otherwise the packed children would set its size.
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
             {"-bd", 0, "-relief", "flat", "-highlightthickness", 0, "-font", ui_.font(LIST_FONT), "-height", 1,
              "-activestyle", "none", "-exportselection", 0});
    ui_.style(path, {{"-bg", "panel"}, {"-fg", "text"}, {"-selectbackground", "accent"}, {"-selectforeground", "white"}});
    ui_.pack(path, {"-side", "top", "-fill", "both", "-expand", 1, "-padx", ui_.px(LIST_PADX), "-pady", ui_.px(4)});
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

  task_menu_ = task_menu_entries();
  build_context_menu(w::TASK_LIST, w::TASK_MENU, task_menu_);
  // With no row selected these keys pass -1, which rename_task and delete_task ignore.
  ui_.bind_key(w::TASK_LIST, "<F2>", [this] { rename_task(selected_row(w::TASK_LIST)); });
  ui_.bind_key(w::TASK_LIST, "<Delete>", [this] { delete_task(selected_row(w::TASK_LIST)); });

  cloud_menu_ = cloud_menu_entries();
  build_context_menu(w::MODEL_LIST, w::CLOUD_MENU, cloud_menu_);
  ui_.bind_key(w::MODEL_LIST, "<F2>", on_selected_cloud(&TaskPanel::edit_cloud_dialog));
  ui_.bind_key(w::MODEL_LIST, "<Delete>", on_selected_cloud(&TaskPanel::remove_cloud_model));
  ui_.bind(w::MODEL_LIST, "<Double-Button-1>", on_selected_cloud(&TaskPanel::edit_cloud_dialog));

  for (const std::string& list : {w::TASK_LIST, w::MODEL_LIST}) {
    ui_.hover_tip(list, [this, list](int, int y) { return full_name_at(list, y); });
  }
}

std::vector<TaskPanel::MenuEntry> TaskPanel::task_menu_entries() {
  return {
      {"rename_task", "F2", [this] { rename_task(selected_row(w::TASK_LIST)); }},
      {"delete_task", "Delete", [this] { delete_task(selected_row(w::TASK_LIST)); }},
      {"export_task", "", [this] { export_.export_current(); }},
  };
}

void TaskPanel::build_context_menu(const std::string& list, const std::string& menu,
                                   const std::vector<MenuEntry>& entries) {
  ui_.make("menu", menu, {"-tearoff", 0, "-font", ui_.font(10), "-relief", "flat", "-bd", 0});
  ui_.style(menu, {{"-bg", "input"}, {"-fg", "text"}, {"-activebackground", "accent"}, {"-activeforeground", "white"}});
  for (const MenuEntry& entry : entries) {
    ui_.tk.call({menu, "add", "command", "-label", ui_.t(entry.label_key), "-accelerator", entry.accelerator,
                 "-command", ui_.tk.command(entry.action)});
  }
  const std::string open =
      ui_.tk.command(tk::Interp::Fn([this, list, menu](const std::vector<std::string>& args) {
        if (args.size() < 3) return;
        open_context_menu(list, menu, std::atoi(args[0].c_str()), std::atoi(args[1].c_str()),
                          std::atoi(args[2].c_str()));
      }));
  // Tk fills these in at the click: %y is the height within the list, which finds the row, and %X
  // and %Y are the place on the screen where the menu opens.
  ui_.tk.call({"bind", list, "<Button-3>", open + " %y %X %Y"});
  // The -1 in place of a height marks a call from the keyboard.
  const std::string from_keyboard = ui_.tk.command([this, list, menu] { open_context_menu(list, menu, -1, 0, 0); });
  // The menu key is "Menu" on X11 and "App" on Windows; a name the system lacks is skipped.
  for (const char* key : {"<Shift-F10>", "<Key-Menu>", "<Key-App>"}) {
    // The added break keeps the key from the further bindings Tk would run after this one.
    ui_.tk.call({"catch", tk::Obj::list({"bind", list, key, from_keyboard + "; break"})});
  }
}

long long TaskPanel::selected_row(const std::string& list) {
  const std::vector<std::string> rows = ui_.tk.call_list({list, "curselection"});
  return rows.empty() ? -1 : std::atoll(rows.front().c_str());
}

void TaskPanel::open_context_menu(const std::string& list, const std::string& menu, int y, int x_root,
                                  int y_root) {
  long long row = -1;
  if (y >= 0) {
    row = row_at(ui_.tk, list, y);
  } else {
    // From the keyboard: the selected row, the menu opening at its box.
    row = selected_row(list);
    // The box is in the list's own coordinates: with the list at 100 on the screen, a top of 40
    // and a height of 18, the menu opens at 158, right below the row. max just keeps the index
    // valid when nothing is selected; the next line then returns.
    const std::vector<std::string> box = ui_.tk.call_list({list, "bbox", static_cast<int>(std::max(row, 0LL))});
    if (row < 0 || box.size() < 4) return;
    x_root = std::atoi(ui_.tk.call({"winfo", "rootx", list}).value.c_str()) + std::atoi(box[0].c_str());
    y_root = std::atoi(ui_.tk.call({"winfo", "rooty", list}).value.c_str()) + std::atoi(box[1].c_str()) +
             std::atoi(box[3].c_str());
  }
  if (row < 0) return;
  if (list == w::TASK_LIST) {
    // The menu acts on the selected task: the one clicked becomes it.
    if (row != selected_row(list)) {
      select_row(list, row);
      select_task(row);
    }
  } else {
    if (!cloud_index_of_row(row)) return;
    // Only the list's selection: binding the model to the task is a left click's job.
    ui_.tk.call({list, "selection", "clear", 0, "end"});
    ui_.tk.call({list, "selection", "set", static_cast<int>(row)});
  }
  ui_.tk.call({"tk_popup", menu, x_root, y_root});
}

std::string TaskPanel::full_name_at(const std::string& list, int y) {
  const long long row = row_at(ui_.tk, list, y);
  if (row < 0) return "";
  std::string name;
  if (list == w::TASK_LIST && row < static_cast<long long>(tasks_.size())) {
    name = tasks_[static_cast<std::size_t>(row)]->name;
  } else if (list == w::MODEL_LIST && row < static_cast<long long>(models_.size())) {
    name = text::visible_controls(models_[static_cast<std::size_t>(row)].name);
  }
  // A label equal to the name means that nothing was cut, so there is no tip; a nameless task
  // gives an empty text here as well.
  return list_label(name) == name ? "" : name;
}

void TaskPanel::apply_texts() {
  const std::pair<const std::string*, const char*> texts[] = {
      {&w::NEW_TASK, "new_task"}, {&w::TASKS_HEAD, "tasks"},       {&w::MODELS_HEAD, "models"},
      {&w::REFRESH, "refresh"},   {&w::ADD_CLOUD, "add_cloud"},    {&w::AGENT_CHECK, "agent_mode"},
  };
  for (const auto& [path, key] : texts) ui_.set_text(*path, ui_.t(key));
  // Rows of nameless tasks show the translated placeholder and are drawn again; a task's own name
  // does not depend on the language.
  for (std::size_t row = 0; row < tasks_.size(); ++row) {
    if (tasks_[row]->name.empty()) set_row(static_cast<long long>(row), row_label(*tasks_[row]));
  }
  show_documents_choice();
  for (const auto& [menu, entries] : {std::pair{&w::TASK_MENU, &task_menu_}, std::pair{&w::CLOUD_MENU, &cloud_menu_}}) {
    // The index serves both the vector and the Tk menu: the entries were added in this order, and
    // -tearoff 0 makes the first one number 0.
    for (std::size_t i = 0; i < entries->size(); ++i) {
      ui_.tk.call({*menu, "entryconfigure", static_cast<int>(i), "-label", ui_.t((*entries)[i].label_key)});
    }
  }
}

// ---- the store ----

void TaskPanel::load_and_show(const std::string& account) {
  TaskStore store = load_task_store(text::to_path(links_.base));
  account_ = account;
  stored_ = std::move(store.tasks);
  tasks_.clear();
  bool claimed = false;
  for (const auto& task : stored_) {
    // A task stored without an account goes to the one signing in. Tasks of other accounts stay in
    // stored_, so that save writes them back, but do not reach the list.
    if (task->account.empty()) {
      task->account = account;
      claimed = true;
    }
    if (task->account == account) tasks_.push_back(task);
  }
  task_seq_ = store.seq;
  known_ = std::move(store.known);
  current_.reset();
  // Set before restore, which may select a task and so save; the sequence number and known_ have
  // to be in place by then, as that save writes them.
  store_loaded_ = true;
  restore(store.current_id);
  if (claimed) save();
}

void TaskPanel::save() {
  // Signed out, memory holds no store: writing would wipe the one on disk.
  if (!store_loaded_) return;
  TaskStore store;
  // All of stored_ and not just tasks_: the shown tasks alone would drop those of other accounts
  // from the store.
  store.tasks = stored_;
  store.seq = task_seq_;
  if (current_) store.current_id = current_->id;
  // known_ is moved out for the write and moved back at the end, together with the sequence
  // number; a return in between would lose it.
  store.known = std::move(known_);
  save_task_store(text::to_path(links_.base), store);  // a failed save keeps the state in memory
  task_seq_ = store.seq;
  known_ = std::move(store.known);
}

void TaskPanel::forget() {
  // First, so that a save from here on does nothing and the emptied lists cannot reach the disk.
  store_loaded_ = false;
  current_.reset();
  tasks_.clear();
  stored_.clear();
  known_.clear();
  account_.clear();
  task_seq_ = 1;
  ui_.tk.call({w::TASK_LIST, "delete", 0, "end"});
  ui_.tk.call({"set", w::MODEL_VAR, ""});
  // The next account starts in chat mode whatever this one left on.
  ui_.tk.call({"set", w::AGENT_VAR, 0});
}

// Compares the objects and not their ids: a task from an earlier load is not held, even if a task
// with the same id is listed now.
bool TaskPanel::holds(const std::shared_ptr<Task>& task) const {
  for (const auto& known : tasks_) {
    if (known == task) return true;
  }
  return false;
}

void TaskPanel::restore(const std::optional<std::string>& current_id) {
  ui_.tk.call({w::TASK_LIST, "delete", 0, "end"});
  for (const auto& task : tasks_) {
    ui_.tk.call({w::TASK_LIST, "insert", "end", row_label(*task)});
  }
  // With no tasks current_ stays empty. Otherwise row 0 is taken when no id was stored or when the
  // id is not in this account's list.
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

// Shows a small dialog and returns at once; `done` later gets the text, or no value when the user
// cancels.
void TaskPanel::name_prompt(const std::string& initial, std::function<void(std::optional<std::string>)> done) {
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
  ui_.tk.call({entry, "insert", 0, initial});
  // The old name is selected whole, so typing replaces it.
  ui_.tk.call({entry, "selection", "range", 0, "end"});
  ui_.make("frame", row, {"-bg", ui_.colour("panel")});
  ui_.pack(row, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(10, 14)});

  auto finish = [this, dialog, entry, done](bool ok) {
    // The window itself is the flag that no answer has been given: once it is destroyed, a second
    // call ends here. The text has to be read before that, as the entry goes with the window.
    if (!ui_.tk.exists(dialog)) return;
    std::optional<std::string> name;
    if (ok) name = ui_.tk.call({entry, "get"}).value;
    ui_.tk.call({"destroy", dialog});
    done(name);
  };
  ui_.dialog_button(dialog, row + ".ok", "OK", true, [finish] { finish(true); });
  ui_.dialog_button(dialog, row + ".cancel", ui_.t("cancel"), false, [finish] { finish(false); });
  ui_.pack(row + ".ok", {"-side", "left", "-expand", 1, "-fill", "x", "-padx", ui_.px2(0, 6)});
  ui_.pack(row + ".cancel", {"-side", "left", "-expand", 1, "-fill", "x"});
  ui_.dialog_keys(dialog, [finish] { finish(true); }, [finish] { finish(false); });
  // The window's close button counts as Cancel; without this Tk would destroy the window and
  // `done` would not hear of it.
  ui_.tk.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", ui_.dialog_command(dialog, [finish] { finish(false); })});
  ui_.tk.call({"focus", entry});
  ui_.grab(dialog);
}

void TaskPanel::new_task() {
  auto task = std::make_shared<Task>();
  // The counter moves on below, before save writes it, so after "t7" comes "t8", even if "t7" has
  // been deleted by then.
  task->id = "t" + std::to_string(task_seq_);
  // The model of the last turn, while it is still there: a user who moved off the
  // built-in one keeps going on the model of their choice.
  const std::string last = jsonutil::get_string(*links_.cfg, "last_model", "");
  const bool last_listed =
      std::any_of(models_.begin(), models_.end(), [&last](const ModelConfig& model) { return model.id == last; });
  // The last model if it is listed, else the first one listed, else the built-in id while the list
  // is empty.
  task->model_id = last_listed ? last : models_.empty() ? modelman::BUILTIN_ID : models_.front().id;
  task->account = account_;
  ++task_seq_;
  // One object goes into both lists, so a change reaches the view and the store alike; drop_task
  // has to take it out of both.
  tasks_.push_back(task);
  stored_.push_back(task);
  ui_.tk.call({w::TASK_LIST, "insert", "end", row_label(*task)});
  const long long index = static_cast<long long>(tasks_.size()) - 1;
  select_row(w::TASK_LIST, index);
  select_task(index);
  save();
  // A new task is there to be talked to.
  ui_.focus(w::INPUT);
}

// Signed out it makes no task and returns an empty pointer, so callers have to test the result.
std::shared_ptr<Task> TaskPanel::current_or_new() {
  if (!current_ && store_loaded_) new_task();
  return current_;
}

void TaskPanel::name_from_message(const std::shared_ptr<Task>& task, const std::string& message) {
  // Room for the name in the list and in a file name made from it.
  constexpr std::size_t NAME_CHARS = 40;
  if (!task->name.empty()) return;
  // Without a line break find gives npos, and substr then takes the whole message. A message that
  // starts with a line break has an empty first line and leaves the task nameless.
  std::string name = text::trim(message.substr(0, message.find('\n')));
  if (name.empty()) return;
  // A name of 40 characters stays whole; one of 41 becomes 39 and the ellipsis, 40 again.
  if (text::length(name) > NAME_CHARS) name = text::cut(name, NAME_CHARS - 1) + "\u2026";
  task->name = name;
  const auto at = std::find(tasks_.begin(), tasks_.end(), task);
  // A task that is no longer in the list has no row to draw again.
  if (at != tasks_.end()) set_row(at - tasks_.begin(), row_label(*task));
  save();
}

// new_task reads this setting back. The early return spares a write of the configuration while the
// model stays the same.
void TaskPanel::note_model_used(const std::string& model_id) {
  if (jsonutil::get_string(*links_.cfg, "last_model", "") == model_id) return;
  (*links_.cfg)["last_model"] = model_id;
  links_.save_cfg();
}

std::string TaskPanel::row_label(const Task& task) const {
  return list_label(task.name.empty() ? ui_.t("new_task") : task.name);
}

void TaskPanel::set_row(long long row, const std::string& label) {
  // A listbox cannot change a row's text, so the row is deleted and inserted again. That loses its
  // selection, which is therefore read first and put back at the end.
  const bool selected = selected_row(w::TASK_LIST) == row;
  ui_.tk.call({w::TASK_LIST, "delete", static_cast<int>(row)});
  ui_.tk.call({w::TASK_LIST, "insert", static_cast<int>(row), label});
  if (selected) select_row(w::TASK_LIST, row);
}

long long TaskPanel::current_row() const {
  const auto at = std::find(tasks_.begin(), tasks_.end(), current_);
  return current_ && at != tasks_.end() ? at - tasks_.begin() : -1;
}

void TaskPanel::step_task(long long delta) {
  const long long count = static_cast<long long>(tasks_.size());
  if (count == 0) return;
  const long long at = current_row();
  // In C++ the remainder of a negative number is negative, hence the added count: with 3 tasks, a
  // step of -1 from row 0 gives (-1 + 3) % 3 = 2, the last row. Without a current row the step
  // goes to the first.
  const long long next = at < 0 ? 0 : ((at + delta) % count + count) % count;
  if (next == at) return;
  select_row(w::TASK_LIST, next);
  select_task(next);
}

void TaskPanel::fork_task(const std::shared_ptr<Task>& from, const std::string& message_id) {
  tree::Tree path = tree::fork(from->tree, message_id);
  // An empty branch ends here, before a sequence number is used up or a row is added.
  if (path.messages.empty()) return;
  auto task = std::make_shared<Task>();
  task->id = "t" + std::to_string(task_seq_++);
  task->name = from->name + ui_.t("fork_suffix");
  task->model_id = from->model_id;
  task->agent_mode = from->agent_mode;
  task->account = account_;
  task->tree = std::move(path);
  tasks_.push_back(task);
  stored_.push_back(task);
  ui_.tk.call({w::TASK_LIST, "insert", "end", list_label(task->name)});
  const long long index = static_cast<long long>(tasks_.size()) - 1;
  select_row(w::TASK_LIST, index);
  select_task(index);
  save();
}

void TaskPanel::open_at(const std::string& task_id, const std::string& message_id) {
  const auto at = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& task) { return task->id == task_id; });
  if (at == tasks_.end()) return;
  // The branch has to be chosen before select_task draws the active one; otherwise show_message
  // would look for the message in a view of another branch.
  tree::select((*at)->tree, message_id);
  const long long index = at - tasks_.begin();
  select_row(w::TASK_LIST, index);
  select_task(index);
  chat_.show_message(message_id);
}

void TaskPanel::show_current() {
  if (!current_) return;
  // The active branch is measured against the context budget of the task's model, so what the chat
  // is given depends on the model as well as on the tree.
  const std::vector<ChatMessage> path = tree::active_path(current_->tree);
  chat_.show_history(current_->tree,
                     engine::newest_within(path, engine::context_budget(model_by_id(current_->model_id))));
}

void TaskPanel::rename_task(long long index) {
  if (index < 0 || index >= static_cast<long long>(tasks_.size())) return;
  const std::shared_ptr<Task> task = tasks_[static_cast<std::size_t>(index)];
  // Other events run while the prompt is open, so the callback holds the task and not its row:
  // when the answer comes, the task may have moved or be gone.
  name_prompt(task->name, [this, task](const std::optional<std::string>& name) {
    // A blank name would leave the task nameless: the old one stays.
    if (!name || text::is_blank(*name) || *name == task->name) return;
    const auto at = std::find(tasks_.begin(), tasks_.end(), task);
    if (at == tasks_.end()) return;
    task->name = *name;
    set_row(at - tasks_.begin(), row_label(*task));
    save();
  });
}

void TaskPanel::delete_task(long long index) {
  if (index < 0 || index >= static_cast<long long>(tasks_.size())) return;
  const std::shared_ptr<Task> task = tasks_[static_cast<std::size_t>(index)];
  const std::string name = task->name.empty() ? ui_.t("new_task") : task->name;
  ui_.confirm_dialog("deletetask", ui_.t("confirm_title"), ui_.t("delete_task_q") + name, ui_.t("delete"),
                     ui_.t("cancel"), [this, task](bool yes) {
                       // No first: the window closing answers it after this panel is gone.
                       if (yes) drop_task(task);
                     });
}

void TaskPanel::drop_task(const std::shared_ptr<Task>& task) {
  const auto at = std::find(tasks_.begin(), tasks_.end(), task);
  if (at == tasks_.end()) return;
  // Told first, while the task is still listed and holds still finds it.
  if (links_.task_deleting) links_.task_deleting(task);
  // Worked out before the erase, which makes `at` invalid.
  const long long row = at - tasks_.begin();
  tasks_.erase(at);
  std::erase(stored_, task);
  ui_.tk.call({w::TASK_LIST, "delete", static_cast<int>(row)});
  if (task == current_) {
    current_.reset();
    // With no task left, select_task cannot do the redrawing, so the chat, the agent box and the
    // model choice are reset here.
    if (tasks_.empty()) {
      chat_.clear();
      ui_.tk.call({"set", w::AGENT_VAR, 0});
      show_model_choice();
      if (links_.task_shown) links_.task_shown();
    } else {
      // The task below takes its place, or the one above when it was the last.
      const long long next = std::min(row, static_cast<long long>(tasks_.size()) - 1);
      // Of rows 0 to 3, deleting row 1 selects the task that has moved up to row 1; deleting row 3
      // leaves three tasks, and min(3, 2) gives row 2.
      select_row(w::TASK_LIST, next);
      select_task(next);
    }
  }
  // Needed where select_task has not saved already: when the dropped task was not the current one,
  // or none is left.
  save();
  if (links_.task_deleted) links_.task_deleted();
}

void TaskPanel::on_task_select() {
  const std::vector<std::string> rows = ui_.tk.call_list({w::TASK_LIST, "curselection"});
  // An empty selection leaves the current task as it is.
  if (rows.empty()) return;
  select_task(std::stoll(rows.front()));
}

// Makes the task of a row current and brings the chat, the agent box, the documents button and the
// model choice in line with it. current_ comes first, as the steps after it read it; marking the
// row is left to select_row.
void TaskPanel::select_task(long long index) {
  if (index < 0 || index >= static_cast<long long>(tasks_.size())) return;
  current_ = tasks_[static_cast<std::size_t>(index)];
  // Saved at each change of task, so that the next load opens this one again through current_id.
  save();

  show_current();
  ui_.tk.call({"set", w::AGENT_VAR, current_->agent_mode ? 1 : 0});
  show_documents_choice();

  long long found = -1;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (models_[i].id == current_->model_id) {
      found = static_cast<long long>(i);
      break;
    }
  }
  // The task keeps a model's id while the variable holds a name, hence the search above. With no
  // models listed, the variable stays as it is.
  if (found >= 0) {
    ui_.tk.call({"set", w::MODEL_VAR, models_[static_cast<std::size_t>(found)].name});
  } else if (!models_.empty()) {
    // Binding by name rebinds a task whose model has gone to the first model.
    ui_.tk.call({"set", w::MODEL_VAR, models_.front().name});
  }
  show_model_choice();
  if (links_.task_shown) links_.task_shown();
}

// Fills the menu anew from the collections on disk, so one added or removed since the last time
// shows correctly.
void TaskPanel::build_documents_menu() {
  ui_.tk.call({w::DOCS_MENU_LIST, "delete", 0, "end"});
  // Tk marks the radio button whose -value equals this variable: the task's collection, or the off
  // entry when it has none or there is no task.
  ui_.tk.call({"set", w::DOCS_VAR, current_ ? current_->documents : ""});
  ui_.tk.call({w::DOCS_MENU_LIST, "add", "radiobutton", "-label", ui_.t("docs_off"), "-variable", w::DOCS_VAR,
               "-value", "", "-command", ui_.tk.command([this] { on_documents_chosen(""); })});
  for (const docs::Collection& collection : docs::load_collections(text::to_path(links_.base))) {
    // The command outlives the loop's `collection`, so it has to own a copy of the name.
    const std::string name = collection.name;
    ui_.tk.call({w::DOCS_MENU_LIST, "add", "radiobutton", "-label", name, "-variable", w::DOCS_VAR, "-value", name,
                 "-command", ui_.tk.command([this, name] { on_documents_chosen(name); })});
  }
  ui_.tk.call({w::DOCS_MENU_LIST, "add", "separator"});
  ui_.tk.call({w::DOCS_MENU_LIST, "add", "command", "-label", ui_.t("docs_manage"), "-command",
               ui_.tk.command([this] {
                 if (links_.manage_documents) links_.manage_documents();
               })});
}

void TaskPanel::on_documents_chosen(const std::string& collection) {
  if (!current_) return;
  current_->documents = collection;
  save();
  show_documents_choice();
  // Told last, when the task, the store and the button already hold the choice, and not when
  // documents are switched off.
  if (!collection.empty() && links_.documents_chosen) links_.documents_chosen(collection);
}

void TaskPanel::show_documents_choice() {
  const std::string chosen = current_ ? current_->documents : "";
  // The note follows the collection's name and drops out while documents are off.
  ui_.set_text(w::DOCS_MENU, chosen.empty() ? ui_.t("docs_off") : ui_.t("docs_on") + elide(chosen) + documents_note_);
}

void TaskPanel::set_documents_note(const std::string& note) {
  // Kept ready to append: "3/10" becomes " (3/10)" with its leading space, while an empty note
  // adds no brackets.
  documents_note_ = note.empty() ? "" : " (" + note + ")";
  show_documents_choice();
}

void TaskPanel::on_agent_toggle() {
  if (!current_) return;
  // The box's state is copied into the task, from which select_task sets the box again when the
  // task is next shown.
  current_->agent_mode = ui_.tk.call({"set", w::AGENT_VAR}).value == "1";
  save();
}

}  // namespace quindle::desk
