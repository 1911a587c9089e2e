// The task and model panel: the task list and its store, the model list, the model
// menu and agent mode under the chat, and the dialogs that name a task and add a
// cloud model.
#pragma once

#include "core/base/json.h"
#include "core/base/records.h"
#include "desk/chatview.h"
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
  };
  TaskPanel(Ui& ui, ChatView& chat, Links links);
  ~TaskPanel();

  // The left panel inside w::BODY.
  void build_panel();
  // The model menu and the agent-mode switch inside w::BOTTOM.
  void build_bottom_row();
  void apply_texts();

  // The store: read at sign-in, written after every change, dropped at sign-out.
  // Only `account`'s tasks are shown; tasks without an owner become its own.
  void load_and_show(const std::string& account);
  void save();
  void forget();

  void new_task();
  void select_task(long long index);
  void refresh_models();
  void add_cloud_dialog();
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
  static std::string elide(const std::string& name);

 private:
  void restore(const std::optional<std::string>& current_id);
  void select_row(const std::string& list, long long index);
  void on_task_select();
  void on_model_menu();
  void open_model_menu();
  void on_agent_toggle();
  void build_model_menu();

  Ui& ui_;
  ChatView& chat_;
  Links links_;
  std::vector<std::shared_ptr<Task>> tasks_;  // the signed-in account's, as listed
  // Every task of the store in its order, other accounts' included, so saving keeps them.
  std::vector<std::shared_ptr<Task>> stored_;
  std::string account_;
  std::shared_ptr<Task> current_;
  long long task_seq_ = 1;
  bool store_loaded_ = false;  // a signed-in user's store is in memory
  std::vector<ModelConfig> models_;
  std::string model_trace_cmd_;
};

}  // namespace quindle::desk
