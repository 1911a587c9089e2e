// A read-only text widget that takes text fast: a batch of tagged runs goes in with
// one insert, lines far longer than a window is wide are folded so Tk lays out
// short lines only, and scrolling to the end happens at most every ~30 ms.
#pragma once

#include "desk/ui.h"

#include <chrono>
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
    std::string tag;
    std::string make_window;
    std::string image;
  };

  TextView(Ui& ui, std::string path);
  const std::string& path() const { return path_; }

  // Appends everything with one insert per stretch between embedded widgets.
  void write(const std::vector<Piece>& pieces);
  void clear();
  // Deletes from a text index (a mark) to the end.
  void erase_from(const std::string& index);
  // Inserts tagged text at a text index.
  void insert_at(const std::string& index, const std::string& text, const std::string& tag);
  // Shows the end now; skipped while the widget is not on screen, where laying the
  // text out would happen at a width of one pixel.
  void scroll_to_end();
  // Shows the end within ~30 ms, once for any number of calls in between.
  void scroll_soon();

 private:
  Ui& ui_;
  std::string path_;
  LineFolder folder_;
  bool scroll_due_ = false;
  std::chrono::steady_clock::time_point last_scroll_{};
};

}  // namespace quindle::desk
