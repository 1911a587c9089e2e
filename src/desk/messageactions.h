// What can be done with one message of the task shown: Copy, Edit and resend,
// Regenerate (with the task's model or another), switching between the answers or
// edits beside it, Fork to a new task, and Delete. Reached by the chat's right-click
// menu and, from the keyboard, by the menu key or Shift+F10 on the message at the
// insertion point.
#pragma once

#include "desk/chatview.h"
#include "desk/taskpanel.h"
#include "desk/turns.h"
#include "desk/ui.h"

#include <string>
#include <vector>

namespace quindle::desk {

class MessageActions {
 public:
  MessageActions(Ui& ui, ChatView& chat, TaskPanel& tasks, TurnController& turns);
  // The menu and the chat view's bindings; after the chat view is built.
  void build();
  void apply_texts();

  void copy(const std::string& id);
  void edit(const std::string& id);
  void regenerate(const std::string& id, const std::string& model_id = "");
  // Shows the sibling `step` places before (-1) or after (+1) `id`, on its newest branch.
  void switch_sibling(const std::string& id, int step);
  void fork(const std::string& id);
  // Asks first; then the message and everything below it go.
  void remove(const std::string& id);
  void remove_now(const std::string& id);
  // The menu for the message `id`, at a point of the screen.
  void open_menu(const std::string& id, int x_root, int y_root);

 private:
  const ChatMessage* message(const std::string& id) const;
  // Whether the current task's tree may change now (no turn of it runs).
  bool changeable() const;
  void open_at_pointer(int x, int y, int x_root, int y_root);
  void open_at_insert();
  void fill_model_menu(const std::string& id);
  // The small bar of actions over the message under the pointer.
  void build_bar();
  void hover(int x, int y);
  void hide_bar();

  Ui& ui_;
  ChatView& chat_;
  TaskPanel& tasks_;
  TurnController& turns_;
  std::string menu_id_;  // the message the open menu acts on
  std::string bar_id_;   // the message the bar is over
  std::vector<std::string> model_cmds_;
};

}  // namespace quindle::desk
