// The trace pane: what the agent loop does, turn by turn, as it happens.
#pragma once

#include "core/agent/documents.h"
#include "core/agent/mcp/shaping.h"
#include "core/base/records.h"
#include "desk/textview.h"
#include "desk/traceimage.h"
#include "desk/ui.h"

#include <string>
#include <variant>
#include <vector>

namespace quindle::desk {

// What the trace shows of a tool server's call besides the agent loop's events.
struct ToolServerNote {
  enum class Kind { call, progress, images };
  Kind kind = Kind::call;
  std::string server;
  std::string tool;
  std::string text;  // call: the arguments as indented JSON; progress: "2/5 copying"
  std::vector<TraceImage> images;  // prepared on the worker
};

// One entry of a turn's trace, in the order the turn produced them.
using TraceItem = std::variant<Event, ToolServerNote>;

class TracePane {
 public:
  explicit TracePane(Ui& ui);
  // Builds the pane inside w::BODY.
  void build();
  void apply_theme();
  void apply_texts();

  void new_turn(const std::string& prompt);
  // Appends a batch of entries with one insert (images apart) and scrolls soon after.
  void write(std::vector<TraceItem> items);
  void write(const std::vector<Event>& events) { write(std::vector<TraceItem>(events.begin(), events.end())); }
  void write(const Event& event) { write(std::vector<TraceItem>{event}); }
  // What a turn's search of its document collection found, and how long it took.
  void documents(const documents::Lookup& lookup);
  // The sources an answer cited, each opening its file on a click.
  void cited(const std::vector<const documents::Source*>& sources);
  void clear();
  void toggle();
  bool shown() const { return shown_; }

 private:
  void add_event(std::vector<TextView::Piece>& out, const Event& event);
  void add_note(std::vector<TextView::Piece>& out, ToolServerNote& note);
  // A result's images follow its result line: PNG and GIF drawn, others as text.
  void add_images(std::vector<TextView::Piece>& out);
  // A Tk photo of the image, shrunk to the pane's width; empty when Tk cannot read it.
  std::string photo(const TraceImage& image);

  Ui& ui_;
  TextView view_;
  bool shown_ = true;
  std::vector<TraceImage> held_images_;  // until the result line of their call
  std::vector<std::string> photos_;      // deleted with the text that shows them
  int photo_seq_ = 0;
  int source_seq_ = 0;
};

}  // namespace quindle::desk
