// The chat view: the conversation of the current task, with code blocks and their
// Copy buttons.
#pragma once

#include "core/base/records.h"
#include "desk/textview.h"
#include "desk/ui.h"

#include <string>
#include <vector>

namespace quindle::desk {

class ChatView {
 public:
  ChatView(Ui& ui, int copied_ms);
  // Builds the view inside w::RIGHT.
  void build();
  // Colours of the text styles and Copy buttons from the palette in force.
  void apply_theme();

  void append(const std::string& role, const std::string& text, const std::string& ts = "");
  // Replaces the view's content with a task's history, in one pass.
  void show_history(const std::vector<ChatMessage>& history);
  void clear();

  const std::vector<std::string>& code_buttons() const { return code_btns_; }

 private:
  void add_message(std::vector<TextView::Piece>& out, const std::string& role, const std::string& text,
                   const std::string& ts);
  std::string make_copy_button(const std::string& code);
  void copy_code(const std::string& code, const std::string& button);

  Ui& ui_;
  int copied_ms_;
  TextView view_;
  std::vector<std::string> code_btns_;
  std::vector<std::string> code_cmds_;
  int code_btn_seq_ = 0;
};

}  // namespace quindle::desk
