// A model reply as it is drawn: blocks of styled spans, parsed by md4c (CommonMark
// with tables, strikethrough, task lists and autolinks). Raw HTML stays literal text
// and images are never fetched. A code block is what find_fence finds (three
// backticks, a language, a line feed, the code, three backticks); other fences are
// shown as written. Front ends map the styles to their own (Tk tags, ANSI codes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::markdown {

enum Style : unsigned {
  plain = 0,
  strong = 1,
  emphasis = 2,
  strike = 4,
  code = 8,   // inline code
  link = 16,  // Span::href holds the address
};

struct Span {
  std::string text;
  unsigned style = plain;
  std::string href;
  bool operator==(const Span&) const = default;
};

enum class Align { none, left, center, right };

enum class BlockKind {
  paragraph,
  heading,
  item,   // a list item's first paragraph; Block::marker holds its bullet
  rule,
  table,
  code,   // a fenced code block: title line and Copy button
  pre,    // text shown as written in a fixed font (indented code, an unclosed fence)
};

using Cell = std::vector<Span>;

struct Block {
  BlockKind kind = BlockKind::paragraph;
  int level = 0;       // heading level, 1 to 6
  int quote = 0;       // block quotes around the block
  int indent = 0;      // lists around the block (an item's own list included)
  bool spaced = false; // an empty line goes before it (never before the first block)
  std::string marker;  // item: "•", "3.", "☐" or "☑"
  std::vector<Span> spans;  // paragraph, heading, item; line breaks are "\n" in the text
  std::string language;     // code: the fence's language, blanks removed (may be empty)
  std::string text;         // code and pre: the text, without a last line feed
  std::vector<Align> align;             // table: one per column
  std::vector<std::vector<Cell>> rows;  // table: the header row first
};

// A fenced code block found in a text.
struct Fence {
  std::size_t begin = 0;  // first backtick of the opening fence
  std::size_t end = 0;    // just past the closing fence
  std::string lang;       // as written on the opening line
  std::string code;       // as written, up to the closing fence
};

// The leftmost fenced code block at or after `from`.
std::optional<Fence> find_fence(std::string_view text, std::size_t from = 0);

// The code a block's Copy button copies: the fence's code without one last line feed.
std::string fence_code(const Fence& fence);

// A fence longer than any run of backticks inside `body`, so the body cannot close it.
std::string fence_for(std::string_view body);

// Lists and quotes deeper than this are drawn at this depth: drawing stays linear
// in the text however deep a server nests them.
constexpr int kDeepest = 16;
// A table with more columns than this is shown as its source, preformatted.
constexpr std::size_t kWidestTable = 50;

// The whole reply as blocks.
std::vector<Block> parse(std::string_view reply);

// The plain text of spans, as a reader sees it.
std::string plain_text(const std::vector<Span>& spans);

// About how much a block adds to a view (its text, with a little for each cell): the
// measure for drawing a long reply a few kilobytes at a time.
std::size_t shown_bytes(const Block& block);

// Where the reply's last unfinished block begins: later text can change the blocks
// after this offset, never those before it (an empty line followed by a line that
// starts at its margin, or the end of a code block, and never inside an open fence).
std::size_t stable_end(std::string_view text);

// A reply that arrives piece by piece: blocks that are final, then a tail that is
// parsed again as it grows. A part that grows past kLongestPart without becoming
// final (a paragraph, list or table of megabytes) is cut at a line end and handed
// out as it stands, so no text is parsed again more than a bounded number of times.
constexpr std::size_t kLongestPart = 64 * 1024;

class Stream {
 public:
  void append(std::string_view piece);
  // Blocks that became final since the last call. A long unfinished part is looked
  // through again only once it has grown by a quarter, so this costs in proportion to
  // the text however often it is called.
  std::vector<Block> take_final();
  // The unfinished tail as it stands; with `whole_lines`, only up to its last line feed.
  std::vector<Block> tail(bool whole_lines = false) const;
  // The end of the reply: the tail becomes final at the next take_final.
  void finish() { finished_ = true; }
  const std::string& text() const { return text_; }
  // Everything so far is final without being parsed or handed out: the front end
  // showed it as it came.
  void settle_unparsed();
  // Bytes not handed out as final yet: what tail() parses.
  std::size_t unfinished() const { return text_.size() - settled_; }

  // The code block the reply is writing, when its unfinished part is one whose fence
  // has not closed: front ends extend it line by line instead of drawing the tail
  // again. `code` holds its whole lines so far and stays valid until the next append.
  struct OpenCode {
    std::string language;  // blanks removed
    std::string_view code;
  };
  std::optional<OpenCode> open_code();

 private:
  std::vector<Block> parse_part(std::size_t from, std::size_t to) const;
  // True while the unfinished part is a fence still open; looks only at what came
  // since it last looked.
  bool in_open_code();
  // Where a part too long to parse again and again is cut, or settled_.
  std::size_t forced_end() const;

  std::string text_;
  std::size_t settled_ = 0;  // text_ before this offset has been handed out as final
  bool finished_ = false;
  std::optional<Block> last_final_;
  bool cut_before_ = false;
  bool unparsed_before_ = false;  // the settled text before was never parsed
  std::size_t unparsed_end_ = 0;  // where that text ends
  std::size_t looked_ = 0;  // the text's size when take_final last looked for its stable end  // the last final part ended where it was cut for its length
  std::size_t code_at_ = std::string::npos;  // the settled_ whose open fence is known
  std::size_t code_body_ = 0;                // where that fence's code starts
  std::size_t close_scanned_ = 0;            // no closing fence before this
};

}  // namespace quindle::markdown
