// A read-only text widget that takes text fast: a batch of tagged runs goes in with
// one insert, lines far longer than a window is wide are folded so Tk lays out
// short lines only, scrolling to the end happens at most every ~30 ms, and a long
// history or reply shows its end at once while the text before it fills in.
#pragma once

#include "desk/ui.h"

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::desk {

// Breaks lines longer than `soft` characters after their next space, and at `hard`
// characters when no space comes. Keeps the length of the line it ends on.
class LineFolder {
 public:
  LineFolder(std::size_t soft, std::size_t hard) : soft_(soft), hard_(hard) {}
  std::string fold(std::string_view text);
  // Something one character wide that is not text (an embedded widget).
  void count_one() { ++run_; }
  void reset() { run_ = 0; }

 private:
  std::size_t soft_;
  std::size_t hard_;
  std::size_t run_ = 0;  // characters since the last line end
};

class TextView {
 public:
  // Text with a tag (empty: none), an embedded widget when `make_window` is set (a Tcl
  // script that makes it and returns its path once its line is first shown), or an
  // embedded image (a Tk image's name) when `image` is.
  struct Piece {
    std::string text;
    std::string tag;  // tags separated by spaces
    std::string make_window{};
    std::string image{};
  };

  TextView(Ui& ui, std::string path);
  ~TextView();
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;
  const std::string& path() const { return path_; }

  // Something that adds the pieces of one stretch of text (a message, a few blocks of
  // one); it starts on a line of its own and makes a few kilobytes at most.
  using Part = std::function<void(std::vector<Piece>&)>;

  // Appends everything with one insert per stretch between embedded widgets.
  void write(const std::vector<Piece>& pieces);
  // Appends parts in order: the last ones at once, about a window's worth and more,
  // the ones before them over the next turns of the event loop, each inserted ahead
  // of what is shown. Tk takes a few microseconds per tagged run, so a long history
  // drawn in one go would hold the window for a second.
  void write_parts(std::vector<Part> parts);
  // Whether earlier parts are still to be drawn.
  bool filling() const { return !fill_.empty(); }
  void clear();
  // Deletes from a text index (a mark) to the end.
  void erase_from(const std::string& index);
  // Inserts tagged text at a text index.
  void insert_at(const std::string& index, const std::string& text, const std::string& tag);
  // Puts tagged text in place of the range [from, to). Marks at its start stay at
  // the start, those at its end stay at the end, whatever their gravity.
  void replace(const std::string& from, const std::string& to, const std::string& text, const std::string& tag);
  // Shows the end now, or when the widget comes on screen (laid out before, the text
  // would be laid out at a width of one pixel).
  void scroll_to_end();
  // Shows the end within ~30 ms, once for any number of calls in between.
  void scroll_soon();

 private:
  void insert(const std::vector<Piece>& pieces, const std::string& index, LineFolder& folder);
  // Draws earlier parts for about 15 ms, then leaves the rest to the next turn.
  void fill_some();
  void fill_later();
  void finish_fill();

  Ui& ui_;
  std::string path_;
  LineFolder folder_;
  std::deque<Part> fill_;  // parts still to go before the mark tv_fill, in order
  LineFolder fill_folder_;
  int fill_seq_ = 0;  // a slice due for an earlier fill draws nothing
  bool scroll_due_ = false;
  bool end_on_map_ = false;  // scroll to the end once on screen
  std::string on_map_;       // the command bound to <Map> for that
  std::chrono::steady_clock::time_point last_scroll_{};
};

}  // namespace quindle::desk
