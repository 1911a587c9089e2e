/*
 * Runs the row that finds text in the chat. find() reads the entry, has the chat widget search
 * itself, and keeps each match as a start and an end index in starts_ and ends_, which stay the
 * same length; current_ is the position in both, or -1 when nothing matches. step() only moves
 * current_, and show_current() turns it into the marked match, the scroll position and the
 * counter. build() must run first, since it makes the widgets and tags the other methods use.
 */
#include "desk/findbar.h"

#include "desk/widgets.h"

namespace quindle::desk {

void FindBar::build() {
  ui_.make("frame", w::FIND_BAR, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::FIND_BAR, {{"-bg", "bg"}});
  ui_.make("entry", w::FIND_ENTRY, {"-font", ui_.font(11), "-relief", "flat", "-bd", 0, "-width", 24});
  ui_.style(w::FIND_ENTRY, {{"-bg", "input"}, {"-fg", "text"}, {"-insertbackground", "text"}});
  ui_.pack(w::FIND_ENTRY, {"-side", "left", "-fill", "x", "-expand", 1, "-ipady", ui_.px(3)});
  ui_.make("label", w::FIND_COUNT, {"-text", "", "-font", ui_.font(10), "-width", 8});
  ui_.style(w::FIND_COUNT, {{"-bg", "bg"}, {"-fg", "muted"}});
  ui_.pack(w::FIND_COUNT, {"-side", "left", "-padx", ui_.px(6)});
  // Arrow keys, Shift and Return also end in a key release; comparing with pattern_ keeps them
  // from searching and tagging the whole chat again.
  ui_.bind(w::FIND_ENTRY, "<KeyRelease>", [this] {
    if (ui_.tk.call({w::FIND_ENTRY, "get"}).value != pattern_) find();
  });
  ui_.bind_key(w::FIND_ENTRY, "<Return>", [this] { step(1); });
  ui_.bind_key(w::FIND_ENTRY, "<KP_Enter>", [this] { step(1); });
  ui_.bind_key(w::FIND_ENTRY, "<Shift-Return>", [this] { step(-1); });
  ui_.bind_key(w::FIND_ENTRY, "<Escape>", [this] { close(); });
  ui_.tk.call({w::CHAT, "tag", "configure", "find_hit", "-background", "#f5d76e", "-foreground", "#000000"});
  ui_.tk.call({w::CHAT, "tag", "configure", "find_now", "-background", "#f39c12", "-foreground", "#000000"});
  ui_.tk.call({w::CHAT, "tag", "raise", "find_hit"});
  // The current match carries both tags, so find_now is raised last to let its colour win over
  // find_hit.
  ui_.tk.call({w::CHAT, "tag", "raise", "find_now"});
}

void FindBar::open() {
  if (!ui_.shown(w::FIND_BAR)) {
    ui_.pack(w::FIND_BAR, {"-side", "top", "-fill", "x", "-padx", ui_.px(10), "-pady", ui_.px2(10, 0),
                           "-before", w::CHAT_BOX});
  }
  ui_.tk.call({w::FIND_ENTRY, "selection", "range", 0, "end"});
  ui_.focus(w::FIND_ENTRY);
  // close() dropped the matches but left the entry's text, so the search runs again for it.
  find();
}

void FindBar::close() {
  ui_.tk.call({w::CHAT, "tag", "remove", "find_hit", "1.0", "end"});
  ui_.tk.call({w::CHAT, "tag", "remove", "find_now", "1.0", "end"});
  starts_.clear();
  ends_.clear();
  current_ = -1;
  ui_.tk.call({"pack", "forget", w::FIND_BAR});
  ui_.focus(w::INPUT);
}

void FindBar::find() {
  ui_.tk.call({w::CHAT, "tag", "remove", "find_hit", "1.0", "end"});
  ui_.tk.call({w::CHAT, "tag", "remove", "find_now", "1.0", "end"});
  starts_.clear();
  ends_.clear();
  current_ = -1;
  const std::string pattern = ui_.tk.call({w::FIND_ENTRY, "get"}).value;
  pattern_ = pattern;
  if (!pattern.empty()) {
    // Literal and case-insensitive; the lengths come back in a variable.
    const std::string counts = "::quindle_find_counts";
    starts_ = ui_.tk.call_list({w::CHAT, "search", "-all", "-nocase", "-exact", "-count", counts, "--", pattern,
                                "1.0", "end"});
    const std::vector<std::string> lengths = ui_.tk.call_list({"set", counts});
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      // A match at 3.5 of length 4 ends at "3.5 +4c". A missing length counts as 0, which keeps
      // ends_ in step with starts_.
      ends_.push_back(starts_[i] + " +" + (i < lengths.size() ? lengths[i] : "0") + "c");
      ui_.tk.call({w::CHAT, "tag", "add", "find_hit", starts_[i], ends_[i]});
    }
    // The first match at or after the insertion point, else the first.
    for (std::size_t i = 0; i < starts_.size() && current_ < 0; ++i) {
      // show_current() puts the insertion point on the match shown, so typing one more letter
      // stays there if it still matches.
      if (ui_.tk.call({w::CHAT, "compare", starts_[i], ">=", "insert"}).value == "1") current_ = static_cast<long long>(i);
    }
    if (current_ < 0 && !starts_.empty()) current_ = 0;
  }
  show_current();
}

void FindBar::step(int direction) {
  if (starts_.empty()) return;
  const auto count = static_cast<long long>(starts_.size());
  // In C++ -1 % 5 is -1, so the count is added before the second %: from match 0 of 5, a step back
  // gives 4, and from 4 a step forward gives 0.
  current_ = ((current_ + direction) % count + count) % count;
  show_current();
}

void FindBar::show_current() {
  ui_.tk.call({w::CHAT, "tag", "remove", "find_now", "1.0", "end"});
  if (current_ < 0) {
    // No match and nothing typed both leave current_ at -1; only the first shows a message.
    const bool typed = !ui_.tk.call({w::FIND_ENTRY, "get"}).value.empty();
    ui_.set_text(w::FIND_COUNT, typed ? ui_.t("find_none") : "");
    return;
  }
  const auto at = static_cast<std::size_t>(current_);
  ui_.tk.call({w::CHAT, "tag", "add", "find_now", starts_[at], ends_[at]});
  ui_.tk.call({w::CHAT, "mark", "set", "insert", starts_[at]});
  ui_.tk.call({w::CHAT, "see", starts_[at]});
  ui_.set_text(w::FIND_COUNT, std::to_string(at + 1) + "/" + std::to_string(starts_.size()));
}

}  // namespace quindle::desk
