// The task and model panel: the task list and its store, the model list, the model
// menu and agent mode under the chat, and the dialogs that name, rename and delete a
// task and add, edit and remove a cloud model. Defined in three files: the task list
// (taskpanel.cpp), the model list and menu (taskpanel_models.cpp) and the cloud model
// dialog (taskpanel_cloud.cpp).
#pragma once

#include "core/base/json.h"
#include "core/base/records.h"
#include "core/state/cloud_models.h"
#include "desk/chatview.h"
#include "desk/taskexport.h"
#include "desk/taskstore.h"
#include "desk/ui.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quindle::desk {

class TaskPanel {
 public:
  struct Links {
    std::string base;                    // where the task store lives
    json* cfg = nullptr;                 // the configuration (cloud models)
    std::function<void()> save_cfg;      // writes the configuration
    std::function<void()> task_shown;    // a task was (re)selected: turn state resets
    // A task is about to be deleted: a turn it runs stops first.
    std::function<void(const std::shared_ptr<Task>&)> task_deleting;
    // Export: the save dialog and the error report (empty: Tk's own).
    std::function<std::string(const std::string& initial_name)> choose_export_file;
    std::function<void(const std::string& message)> report_export_error;
    // A task was deleted and the store saved: stored attachments may have lost their last reference.
    std::function<void()> task_deleted{};
    // A task switched its document collection on: it is brought up to date.
    std::function<void(const std::string& collection)> documents_chosen;
    // The documents menu's last entry: the dialog that manages the collections.
    std::function<void()> manage_documents{};
  };
  // One entry of a context menu: the label's string-table key, the key that does
  // the same (shown beside the label), and what it does.
  struct MenuEntry {
    std::string label_key;
    std::string accelerator;
    std::function<void()> action;
  };
  TaskPanel(Ui& ui, ChatView& chat, Links links);
  ~TaskPanel();

  // The left panel inside w::BODY.
  void build_panel();
  // The model menu and the agent-mode switch inside w::BOTTOM.
  void build_bottom_row();
  // A note beside the documents switch (indexing progress); empty clears it.
  void set_documents_note(const std::string& note);
  void apply_texts();

  // The store: read at sign-in, written after every change, dropped at sign-out.
  // Only `account`'s tasks are shown; tasks without an owner become its own.
  void load_and_show(const std::string& account);
  void save();
  void forget();

  // A task without a name (its first message names it), on the model used last.
  void new_task();
  // The current task, made first when there is none.
  std::shared_ptr<Task> current_or_new();
  // A task without a name takes one from `message`, its first line shortened.
  void name_from_message(const std::shared_ptr<Task>& task, const std::string& message);
  // Remembers the model a turn used, for the next new task.
  void note_model_used(const std::string& model_id);
  // A new task of the same account holding the path to `message_id`, shown at once.
  void fork_task(const std::shared_ptr<Task>& from, const std::string& message_id);
  // Shows the task with `task_id` on the branch that holds `message_id`, scrolled to it.
  void open_at(const std::string& task_id, const std::string& message_id);
  // Draws the current task's path again (its tree changed).
  void show_current();
  void select_task(long long index);
  // Ctrl+Tab and the like: the task `delta` rows on, round the list.
  void step_task(long long delta);
  // The current task's row in the list, or -1.
  long long current_row() const;
  // Both act on the task at `index` of the list; delete asks first, naming it.
  void rename_task(long long index);
  void delete_task(long long index);
  void refresh_models();
  void add_cloud_dialog();
  // `index`: the entry's position in the configuration's `cloud_models`. Remove asks
  // first; the entry's stored key goes with it.
  void edit_cloud_dialog(std::size_t index);
  void remove_cloud_model(std::size_t index);
  // The `cloud_models` position of the model list's row `row`, if it is a cloud model.
  std::optional<std::size_t> cloud_index_of_row(long long row) const;
  TaskExport& exporter() { return export_; }
  // The model list's selection binds that model to the current task.
  void on_model_select();

  ModelConfig model_by_id(const std::string& id) const;
  // Whether `task` is still one of the signed-in user's tasks.
  bool holds(const std::shared_ptr<Task>& task) const;

  const std::vector<std::shared_ptr<Task>>& tasks() const { return tasks_; }
  const std::shared_ptr<Task>& current() const { return current_; }
  long long task_seq() const { return task_seq_; }
  const std::vector<ModelConfig>& models() const { return models_; }
  // What the model menu shows: the chosen name, shortened to fit its row.
  std::string elide(const std::string& name) const;
  // A narrow window shortens the model and document choices, so the row under the chat fits.
  void set_narrow(bool narrow);
  // What a list row shows: the name, shortened to fit the list's width.
  std::string list_label(const std::string& name) const;

 private:
  void restore(const std::optional<std::string>& current_id);
  void select_row(const std::string& list, long long index);
  void on_task_select();
  void on_model_menu();
  void open_model_menu();
  void on_agent_toggle();
  // The documents switch: its menu lists "off" and the collections of docs.json.
  void build_documents_menu();
  void on_documents_chosen(const std::string& collection);
  void show_documents_choice();
  void build_model_menu();
  // The task list's right-click menu, in order; entries of other features go after these.
  std::vector<MenuEntry> task_menu_entries();
  std::vector<MenuEntry> cloud_menu_entries();
  // Runs `act` on the model list's selected row when that is a cloud model.
  std::function<void()> on_selected_cloud(void (TaskPanel::*act)(std::size_t));
  void build_context_menu(const std::string& list, const std::string& menu, const std::vector<MenuEntry>& entries);
  // Selects the row under `y` and opens the menu there (y < 0: the selected row, from
  // the keyboard); nothing opens over a row the menu does not serve.
  void open_context_menu(const std::string& list, const std::string& menu, int y, int x_root, int y_root);
  // The list row that a menu entry or key acts on: the selected one, or none (-1).
  long long selected_row(const std::string& list);
  // The full name of the row under `y`, when the row had to shorten it; else empty.
  std::string full_name_at(const std::string& list, int y);
  // Deletes a task the user agreed to delete, stopping its turn first.
  void drop_task(const std::shared_ptr<Task>& task);
  void name_prompt(const std::string& initial, std::function<void(std::optional<std::string>)> done);
  // What the list shows for a task: its name, or "New Task" in the language in force.
  std::string row_label(const Task& task) const;
  void set_row(long long row, const std::string& label);
  void cloud_dialog(std::optional<std::size_t> editing);
  // What the user reads beside a field the cloud model dialog cannot take.
  std::string cloud_issue_text(const cloud_models::Issue& issue) const;
  // The model list's selection and the menu follow the current task's model.
  void show_model_choice();

  Ui& ui_;
  ChatView& chat_;
  Links links_;
  bool narrow_ = false;
  std::string documents_note_;
  std::vector<std::shared_ptr<Task>> tasks_;  // the signed-in account's, as listed
  // Every task of the store in its order, other accounts' included, so saving keeps them.
  std::vector<std::shared_ptr<Task>> stored_;
  std::string account_;
  std::shared_ptr<Task> current_;
  long long task_seq_ = 1;
  std::map<std::string, std::size_t> known_;  // TaskStore::known of the store held
  bool store_loaded_ = false;  // a signed-in user's store is in memory
  std::vector<ModelConfig> models_;
  std::string model_trace_cmd_;
  std::vector<MenuEntry> task_menu_;
  std::vector<MenuEntry> cloud_menu_;
  TaskExport export_;
};

}  // namespace quindle::desk
