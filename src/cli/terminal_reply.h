// A reply drawn on a terminal with ANSI styles as it streams: the line being typed
// shows as it comes, each finished line is drawn again styled, and a table waits for
// its last row so its columns can be measured. A code block being written is extended
// line by line, and a long unfinished block is drawn again only each time it has grown
// by a quarter (its new lines show as written in between), so drawing stays linear in
// the reply. A line longer than markdown::kLongestPart, and a code block that never
// closed at the reply's end, stay as they were shown, so no call does more than a
// bounded amount of work beyond its piece and Ctrl+C is never held up by drawing.
// Every text of the reply has its control characters made visible.
// Only used when console::styled().
#pragma once

#include "core/base/markdown.h"

#include <string>
#include <string_view>
#include <vector>

namespace quindle::cli {

struct TerminalLayout {
  int columns = 80;          // the terminal's width
  int rows = 24;             // the terminal's height: lines further up cannot be redrawn
  int first_column = 0;      // where the reply's first line starts (after the "💬 " prefix)
  std::string code_title;    // the title of a code block without a language
};

// The styled lines of blocks, each without its line feed. `at_start`: nothing of the
// reply was drawn before, so no empty line goes first.
std::vector<std::string> styled_lines(const std::vector<markdown::Block>& blocks, const TerminalLayout& layout,
                                      bool at_start);

// Everything that is not an escape sequence.
std::string strip_styles(std::string_view text);

class TerminalReply {
 public:
  explicit TerminalReply(TerminalLayout layout) : layout_(std::move(layout)) {}
  // What to write for the next piece of the reply.
  std::string add(std::string_view piece);
  // What to write at the reply's end; the cursor then stands at the start of a line
  // unless the reply was empty.
  std::string finish();
  bool drew_lines() const { return drawn_ + shown_.size() > 0; }

 private:
  std::string erase_line_in_progress();
  // From here to its end, the line in progress is written as it comes and never drawn again.
  void leave_line_as_written();
  std::string redraw(bool final);
  // The open code block's new whole lines (with its title the first time).
  std::string extend_code(const markdown::Stream::OpenCode& code);
  // The new whole lines of `piece` as written, until the next redraw.
  std::string append_as_written(std::string_view piece);
  std::string write_from(std::size_t same, std::vector<std::string> wanted);
  int rows_of(std::size_t line_index, std::string_view line) const;
  std::string cursor_to_line_start(std::size_t line_index) const;

  TerminalLayout layout_;
  markdown::Stream stream_;
  std::string in_progress_;          // the unfinished last line, written as it came
  std::vector<std::string> shown_;   // lines drawn since the last final block
  std::vector<int> shown_rows_;
  std::size_t drawn_ = 0;            // lines drawn before shown_ (final, never redrawn)
  std::size_t code_drawn_ = std::string::npos;  // bytes of the open code block drawn
  std::size_t tail_drawn_ = 0;       // the unfinished part's size when last drawn styled
  bool line_as_written_ = false;     // the line in progress is too long to draw again
};

}  // namespace quindle::cli
