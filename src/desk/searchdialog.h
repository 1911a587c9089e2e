// Search in every task of the signed-in account (Ctrl+Shift+F): the results come in
// while a worker scans, newest first, each with the task's name, the time and the
// matching line with the match marked; Return or a click opens the task at that
// message, on the branch that holds it. Typing a new query cancels the old search.
#pragma once

#include "core/state/search.h"
#include "desk/taskpanel.h"
#include "desk/tk/tk.h"
#include "desk/ui.h"

#include <string>
#include <vector>

namespace quindle::desk {

class SearchDialog {
 public:
  SearchDialog(Ui& ui, tk::Poster poster, TaskPanel& tasks);
  ~SearchDialog();

  // Opens the dialog, or brings the open one forward; the query field takes the keys.
  void open();
  // Searches for the query field's text now.
  void run();
  // Opens the task of the result at `row` and closes the dialog.
  void open_result(std::size_t row);

  bool searching() const { return searching_; }
  const std::vector<search::Hit>& hits() const { return hits_; }
  const std::string& dialog() const { return dialog_; }
  std::string entry() const { return dialog_ + ".query"; }
  std::string results() const { return dialog_ + ".box.text"; }

 private:
  // Runs the search once typing pauses, so each key does not start a scan.
  void query_changed();
  void take(int generation, std::vector<search::Hit> hits, bool done);
  void select(long long row);
  void show_status();

  Ui& ui_;
  tk::Poster poster_;
  TaskPanel& tasks_;
  search::Worker worker_;
  std::string dialog_;
  std::string extras_var_;
  std::string last_query_;
  std::vector<search::Hit> hits_;
  long long selected_ = -1;
  int generation_ = 0;
  bool searching_ = false;
};

}  // namespace quindle::desk
