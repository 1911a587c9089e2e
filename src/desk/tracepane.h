// The trace pane: what the agent loop does, turn by turn, as it happens.
#pragma once

#include "core/base/records.h"
#include "desk/textview.h"
#include "desk/ui.h"

#include <string>
#include <vector>

namespace quindle::desk {

class TracePane {
 public:
  explicit TracePane(Ui& ui);
  // Builds the pane inside w::BODY.
  void build();
  void apply_theme();
  void apply_texts();

  void new_turn(const std::string& prompt);
  // Appends a batch of events with one insert and scrolls soon after.
  void write(const std::vector<Event>& events);
  void write(const Event& event) { write(std::vector<Event>{event}); }
  void clear();
  void toggle();
  bool shown() const { return shown_; }

 private:
  void add_event(std::vector<TextView::Piece>& out, const Event& event) const;

  Ui& ui_;
  TextView view_;
  bool shown_ = true;
};

}  // namespace quindle::desk
