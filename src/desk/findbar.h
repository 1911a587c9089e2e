// Find in the task shown (Ctrl+F): a row above the chat with the text to find; every
// match is marked, Return and Shift+Return step to the next and previous one, and
// Escape closes the row and takes the marks away.
#pragma once

#include "desk/ui.h"

#include <string>
#include <vector>

namespace quindle::desk {

class FindBar {
 public:
  explicit FindBar(Ui& ui) : ui_(ui) {}
  // The row inside w::RIGHT, shown by open(); after the chat view is built.
  void build();
  void open();
  void close();
  // Marks every match of the row's text in the chat and shows the first after the
  // insertion point (case-insensitive, taken literally).
  void find();
  void step(int direction);

  std::size_t matches() const { return starts_.size(); }
  long long current() const { return current_; }

 private:
  void show_current();

  Ui& ui_;
  std::vector<std::string> starts_;
  std::vector<std::string> ends_;
  long long current_ = -1;
  std::string pattern_;  // what the marks are for
};

}  // namespace quindle::desk
