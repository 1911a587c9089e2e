/*
 * Draws a Markdown reply in the terminal while it is still arriving: text appears as received, and
 * at line ends the unfinished part is drawn again with styles. `add` feeds the parser's stream and
 * returns the bytes to print, and `finish` does the last drawing; the caller must print every
 * result in order, since cursor moves are computed from what was returned before. Lines fall into
 * three groups: `drawn_` counts those that are settled, `shown_` holds those that may still be
 * replaced, and `in_progress_` is the text after the last line feed.
 */
#include "cli/terminal_reply.h"

#include "core/base/text.h"

#include <algorithm>

namespace quindle::cli {
namespace {

using markdown::Block;
using markdown::BlockKind;

constexpr std::string_view kReset = "\x1b[0m";

// An unfinished part up to this size is drawn again at every line end.
constexpr std::size_t kAlwaysRedrawn = 4 * 1024;

// Each styled piece closes with a full reset, so a line can be erased, rewritten or compared
// without a style leaking out of it. The reset also ends any outer style, so styles are combined
// in one code list (see `span_codes`) and not nested.
std::string styled(std::string_view codes, std::string_view text) {
  if (codes.empty() || text.empty()) return std::string(text);
  return "\x1b[" + std::string(codes) + "m" + std::string(text) + std::string(kReset);
}

std::string dim(std::string_view text) { return styled("2", text); }

// Builds one list from the block's own codes and the span's: emphasis inside a top heading gives
// "1;4;3", so the heading's look survives the span.
std::string span_codes(unsigned style, std::string_view base) {
  std::string codes(base);
  auto add = [&codes](const char* code) { codes += (codes.empty() ? "" : ";") + std::string(code); };
  if (style & markdown::strong) add("1");
  if (style & markdown::emphasis) add("3");
  if (style & markdown::strike) add("9");
  if (style & markdown::code) add("36");
  if (style & markdown::link) add("4");
  return codes;
}

// Escape codes take no columns on the screen, so they are removed before measuring.
std::size_t width_of(std::string_view line) { return text::display_width(strip_styles(line)); }

// Spans as lines (their "\n" breaks them); a link's address follows its text.
std::vector<std::string> span_lines(const std::vector<markdown::Span>& spans, std::string_view base) {
  std::vector<std::string> lines(1);
  auto put = [&lines](std::string_view codes, std::string_view raw) {
    // Runs before the codes are added, so that it sees the reply's text alone and not the escape
    // bytes that styling puts in.
    const std::string shown = text::visible_controls(raw);
    const std::string_view text = shown;
    std::size_t at = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', at)) {
      lines.back() += styled(codes, text.substr(at, nl - at));
      lines.emplace_back();
      at = nl + 1;
    }
    lines.back() += styled(codes, text.substr(at));
  };
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const markdown::Span& span = spans[i];
    put(span_codes(span.style, base), span.text);
    // One link may consist of several spans, for example when a word in it is bold. The address is
    // printed after the last span that shares the `href`, so it appears once.
    const bool link_ends = (span.style & markdown::link) &&
                           (i + 1 == spans.size() || !(spans[i + 1].style & markdown::link) || spans[i + 1].href != span.href);
    if (link_ends) {
      const std::string shown = markdown::plain_text({span});
      // An address that merely repeats the text before it is left out, also when it differs by
      // "mailto:" alone.
      if (span.href != shown && span.href != "mailto:" + shown) put("2", " (" + span.href + ")");
    }
  }
  return lines;
}

// Cuts a cell's text into lines of at most `width` columns, at a blank where one is near.
std::vector<std::string> wrap(std::string_view cell, std::size_t width) {
  std::vector<std::string> lines;
  const std::u32string all = text::to_u32(cell);
  std::u32string line;
  std::size_t line_width = 0;
  for (char32_t c : all) {
    const std::size_t w = text::display_width(c);
    // At width 5, "ab cdef" overflows at "e": the line is cut at the blank, "ab" is stored, and
    // "cd" carries on to become "cdef". The blank itself is dropped. Without a blank the word is
    // cut where the width ends. A character wider than the whole width still gets a line, because
    // an empty line is never cut.
    if (line_width + w > width && !line.empty()) {
      const std::size_t blank = line.rfind(U' ');
      if (blank != std::u32string::npos && blank > 0) {
        lines.push_back(text::to_utf8(line.substr(0, blank)));
        line = line.substr(blank + 1);
      } else {
        lines.push_back(text::to_utf8(line));
        line.clear();
      }
      // Measured afresh, because the characters carried over to the new line already take up
      // columns.
      line_width = text::display_width(text::to_utf8(line));
    }
    line += c;
    line_width += w;
  }
  lines.push_back(text::to_utf8(line));
  return lines;
}

// Text wider than `width` is returned without padding. When centring, an odd blank goes to the
// right: room 3 gives 1 left and 2 right.
std::string pad(const std::string& text, std::size_t width, markdown::Align align) {
  const std::size_t used = text::display_width(text);
  const std::size_t room = width > used ? width - used : 0;
  std::size_t left = 0;
  if (align == markdown::Align::right) left = room;
  if (align == markdown::Align::center) left = room / 2;
  return std::string(left, ' ') + text + std::string(room - left, ' ');
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<std::string> table_lines(const Block& table, int columns) {
  std::size_t count = 0;
  for (const auto& row : table.rows) count = std::max(count, row.size());
  if (count == 0) return {};
  std::vector<std::vector<std::string>> cells;
  std::vector<std::size_t> widths(count, 1);
  for (const auto& row : table.rows) {
    // Every row gets `count` cells, the length of the longest row, so short rows end in empty
    // cells and the loops below can index freely.
    cells.emplace_back(count);
    for (std::size_t c = 0; c < row.size(); ++c) {
      std::string cell = text::visible_controls(markdown::plain_text(row[c]));
      // A line feed inside a cell would break the frame, so it becomes a blank before the width is
      // taken.
      std::replace(cell.begin(), cell.end(), '\n', ' ');
      widths[c] = std::max(widths[c], text::display_width(cell));
      cells.back()[c] = std::move(cell);
    }
  }
  // Narrow the widest columns until the table fits the terminal.
  const std::size_t frame = 3 * count + 1;
  // The frame takes `count + 1` bars and two blanks per column: 10 columns for a table of 3, which
  // leaves 70 of 80 for text. Where even one column per cell does not fit, each cell gets 1 and
  // the table runs wider than the terminal.
  const std::size_t room = static_cast<std::size_t>(std::max(columns, 1)) > frame + count
                               ? static_cast<std::size_t>(columns) - frame
                               : count;
  std::size_t total = 0;
  for (std::size_t w : widths) total += w;
  // Takes one column at a time from the widest, so narrow columns keep their size: widths 40, 20
  // and 5 with room for 45 become 20, 20 and 5.
  while (total > room) {
    auto widest = std::max_element(widths.begin(), widths.end());
    if (*widest <= 1) break;
    --*widest;
    --total;
  }
  auto border = [&](const char* left, const char* middle, const char* right) {
    std::string line = left;
    for (std::size_t c = 0; c < count; ++c) line += repeat("\u2500", widths[c] + 2) + (c + 1 < count ? middle : right);
    return dim(line);
  };
  std::vector<std::string> lines{border("\u250c", "\u252c", "\u2510")};
  for (std::size_t r = 0; r < cells.size(); ++r) {
    std::vector<std::vector<std::string>> wrapped;
    std::size_t height = 1;
    for (std::size_t c = 0; c < count; ++c) {
      // A row is as high as its tallest wrapped cell; the others are filled up with blank lines so
      // that the bars stay aligned.
      wrapped.push_back(wrap(cells[r][c], widths[c]));
      height = std::max(height, wrapped.back().size());
    }
    for (std::size_t l = 0; l < height; ++l) {
      std::string line = dim("\u2502");
      for (std::size_t c = 0; c < count; ++c) {
        const std::string part = l < wrapped[c].size() ? wrapped[c][l] : "";
        const markdown::Align align = c < table.align.size() ? table.align[c] : markdown::Align::none;
        const std::string cell = pad(part, widths[c], align);
        line += " " + (r == 0 ? styled("1", cell) : cell) + " " + dim("\u2502");
      }
      lines.push_back(std::move(line));
    }
    if (r == 0 && cells.size() > 1) lines.push_back(border("\u251c", "\u253c", "\u2524"));
  }
  lines.push_back(border("\u2514", "\u2534", "\u2518"));
  return lines;
}

// A table still growing: its rows as they were written, until its last row is known.
std::vector<std::string> table_source_lines(const Block& table) {
  std::vector<std::string> lines;
  for (const auto& row : table.rows) {
    std::string line = "|";
    for (const markdown::Cell& cell : row) line += " " + text::visible_controls(markdown::plain_text(cell)) + " |";
    lines.push_back(std::move(line));
  }
  return lines;
}

// Calls `each` with every line of `text` (one for a text without a line feed).
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  // A text that ends with a line feed yields one more, empty, line at the end. `extend_code`
  // removes it in both of its branches.
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', at);
    each(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) return;
    at = nl + 1;
  }
}

// A code block's lines: its title (when `titled`), then the code indented and coloured.
std::vector<std::string> code_lines(std::string_view title, std::string_view code, bool titled) {
  std::vector<std::string> lines;
  if (titled) lines.push_back(dim("\u25af " + text::visible_controls(title)));
  for_each_line(text::visible_controls(code), [&lines](std::string_view line) { lines.push_back("  " + styled("36", line)); });
  return lines;
}

std::vector<std::string> block_lines(const Block& block, const TerminalLayout& layout) {
  std::string bars;
  for (int q = 0; q < block.quote; ++q) bars += dim("\u2502") + " ";
  const std::string indent(static_cast<std::size_t>(std::max(block.indent - 1, 0)) * 2, ' ');
  // `first` starts the block's first line and `rest` the others, so wrapped text lines up behind
  // the marker. With indent 2 and marker "10." the first line starts with two blanks and "10. ",
  // the others with six blanks. Quote bars are repeated on every line.
  std::string first = bars + indent;
  std::string rest = bars + indent;
  if (block.kind == BlockKind::item || !block.marker.empty()) {
    first += block.marker + " ";
    rest += std::string(text::display_width(block.marker) + 1, ' ');
  } else if (block.indent > 0) {
    first += "  ";
    rest += "  ";
  }

  std::vector<std::string> body;
  switch (block.kind) {
    case BlockKind::paragraph:
    case BlockKind::item:
      body = span_lines(block.spans, "");
      break;
    case BlockKind::heading:
      body = span_lines(block.spans, block.level <= 1 ? "1;4" : "1");
      break;
    case BlockKind::rule: {
      const int room = std::max(layout.columns - static_cast<int>(width_of(first)), 3);
      body = {dim(repeat("\u2500", static_cast<std::size_t>(std::min(room, 60))))};
      break;
    }
    case BlockKind::code:
      body = code_lines(block.language.empty() ? layout.code_title : block.language, block.text, true);
      break;
    case BlockKind::pre:
      for_each_line(text::visible_controls(block.text), [&body](std::string_view line) { body.emplace_back(line); });
      break;
    case BlockKind::table:
      body = table_lines(block, layout.columns - static_cast<int>(width_of(first)));
      break;
  }
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = (i == 0 ? first : rest) + body[i];
  return body;
}

}  // namespace

// Skips from ESC "[" to the sequence's final byte, which lies in 0x40 to 0x7e. A sequence without
// its final byte swallows the rest of the text.
std::string strip_styles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> styled_lines(const std::vector<Block>& blocks, const TerminalLayout& layout, bool at_start) {
  std::vector<std::string> lines;
  int previous_quote = 0;
  for (const Block& block : blocks) {
    // At the start of the reply the first block gets no empty line before it, even if it is marked
    // as spaced.
    if (block.spaced && !(at_start && lines.empty())) {
      // An empty line inside a quote keeps its bar; one around it has none.
      std::string bars;
      for (int q = 0; q < std::min(block.quote, previous_quote); ++q) bars += dim("\u2502");
      lines.push_back(bars);
    }
    previous_quote = block.quote;
    for (std::string& line : block_lines(block, layout)) lines.push_back(std::move(line));
  }
  return lines;
}

// Counts the screen rows a line fills once the terminal wraps it; an empty line still fills one.
// The reply's first line starts at `first_column`: at 80 columns and first column 6, a width of 75
// makes 81 and so 2 rows. Cursor moves depend on this count, so a wrong value would erase too much
// or too little.
int TerminalReply::rows_of(std::size_t line_index, std::string_view line) const {
  const std::size_t columns = static_cast<std::size_t>(std::max(layout_.columns, 1));
  const std::size_t width = width_of(line) + (line_index == 0 ? static_cast<std::size_t>(layout_.first_column) : 0);
  return static_cast<int>(std::max<std::size_t>(1, (width + columns - 1) / columns));
}

std::string TerminalReply::cursor_to_line_start(std::size_t line_index) const {
  std::string out = "\r";
  if (line_index == 0 && layout_.first_column > 0) out += "\x1b[" + std::to_string(layout_.first_column) + "C";
  return out;
}

std::string TerminalReply::erase_line_in_progress() {
  if (in_progress_.empty()) return "";
  const std::size_t index = drawn_ + shown_.size();
  const int rows = rows_of(index, in_progress_);
  in_progress_.clear();
  std::string out;
  // Skipped for a single row, because terminals read a count of 0 in this move as 1 and would go
  // up into the line above.
  if (rows > 1) out += "\x1b[" + std::to_string(rows - 1) + "A";
  return out + cursor_to_line_start(index) + "\x1b[J";
}

std::string TerminalReply::redraw(bool final) {
  code_drawn_ = std::string::npos;
  // Final blocks are taken before the tail is read, so that no block is drawn twice.
  const std::vector<Block> done = stream_.take_final();
  std::vector<Block> tail = final ? std::vector<Block>{} : stream_.tail(true);
  tail_drawn_ = stream_.unfinished();
  std::vector<std::string> growing_table;
  // A new row can change every column width and so every line of a framed table. As source, the
  // earlier rows stay identical, and the comparison below finds them unchanged.
  if (!tail.empty() && tail.back().kind == BlockKind::table) {
    growing_table = table_source_lines(tail.back());
    const bool spaced = tail.back().spaced && (drawn_ + done.size() + tail.size() > 1);
    tail.pop_back();
    if (spaced) growing_table.insert(growing_table.begin(), "");
  }
  const bool at_start = drawn_ == 0;
  std::vector<std::string> wanted = styled_lines(done, layout_, at_start);
  const std::size_t done_lines = wanted.size();
  for (std::string& line : styled_lines(tail, layout_, at_start && wanted.empty())) wanted.push_back(std::move(line));
  for (std::string& line : growing_table) wanted.push_back(std::move(line));

  // Lines equal to those on the screen are kept, and drawing starts at the first difference.
  std::size_t same = 0;
  while (same < shown_.size() && same < wanted.size() && shown_[same] == wanted[same]) ++same;
  std::string out = write_from(same, std::move(wanted));
  // Lines of final blocks leave `shown_` and are only counted from here on, so later redraws
  // cannot reach them. `shown_` and `shown_rows_` must be cut together, as they share their
  // indexes.
  const std::size_t settled = std::min(done_lines, shown_.size());
  shown_.erase(shown_.begin(), shown_.begin() + static_cast<std::ptrdiff_t>(settled));
  shown_rows_.erase(shown_rows_.begin(), shown_rows_.begin() + static_cast<std::ptrdiff_t>(settled));
  drawn_ += settled;
  return out;
}

// Replaces the shown lines from `same` on with those of `wanted` from there.
std::string TerminalReply::write_from(std::size_t same, std::vector<std::string> wanted) {
  std::string out;
  if (same < shown_.size()) {
    int up = 0;
    for (std::size_t i = same; i < shown_rows_.size(); ++i) up += shown_rows_[i];
    // The cursor stands on the row below the last shown line. In a terminal of 24 rows it can go
    // up at most 23; anything higher has scrolled away and cannot be erased.
    if (up < layout_.rows) {
      out += "\x1b[" + std::to_string(up) + "A" + cursor_to_line_start(drawn_ + same) + "\x1b[J";
    } else {
      same = shown_.size();  // scrolled out of reach: only what is new is written
    }
  }
  std::vector<int> rows;
  rows.reserve(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    rows.push_back(i < same ? shown_rows_[i] : rows_of(drawn_ + i, wanted[i]));
    if (i >= same) out += wanted[i] + "\n";
  }
  shown_ = std::move(wanted);
  shown_rows_ = std::move(rows);
  return out;
}

std::string TerminalReply::extend_code(const markdown::Stream::OpenCode& code) {
  // `npos` means that this block has not been drawn yet; otherwise `code_drawn_` is the number of
  // its bytes on the screen. `redraw` sets it back for the next block.
  if (code_drawn_ == std::string::npos) {
    // The fence just opened and its line was drawn as written: the block as it will
    // stay (no empty line before it, its title) takes the place of what the tail showed.
    std::vector<std::string> wanted =
        code_lines(code.language.empty() ? layout_.code_title : code.language, code.code, true);
    wanted.pop_back();  // the code so far ends with a line feed, which makes no line
    std::size_t same = 0;
    while (same < shown_.size() && same < wanted.size() && shown_[same] == wanted[same]) ++same;
    code_drawn_ = code.code.size();
    return write_from(same, std::move(wanted));
  }
  std::string out;
  if (code.code.size() > code_drawn_) {
    std::string_view fresh = code.code.substr(code_drawn_);
    fresh.remove_suffix(1);  // ends with a line feed
    for (std::string& line : code_lines("", fresh, false)) {
      out += line + "\n";
      shown_rows_.push_back(rows_of(drawn_ + shown_.size(), line));
      shown_.push_back(std::move(line));
    }
    code_drawn_ = code.code.size();
  }
  return out;
}

std::string TerminalReply::append_as_written(std::string_view piece) {
  std::string out;
  for_each_line(text::visible_controls(piece), [&](std::string_view line) {
    // The start of the line is on the screen already, so only the new part is printed, while the
    // record needs the whole line for its row count. With "ab" in progress, the piece "c\nd"
    // prints "c" and "d" and records "abc" and "d".
    std::string whole = in_progress_ + std::string(line);
    in_progress_.clear();
    out += std::string(line) + "\n";
    shown_rows_.push_back(rows_of(drawn_ + shown_.size(), whole));
    shown_.push_back(std::move(whole));
  });
  return out;
}

void TerminalReply::leave_line_as_written() {
  stream_.settle_unparsed();
  // The long line itself is not counted here, as it has not ended; `add` or `finish` counts it
  // when it does.
  drawn_ += shown_.size();
  shown_.clear();
  shown_rows_.clear();
  in_progress_.clear();
  tail_drawn_ = 0;
  line_as_written_ = true;
}

std::string TerminalReply::add(std::string_view piece) {
  std::string out;
  if (line_as_written_) {
    const std::size_t line_end = piece.find('\n');
    // Takes the piece up to and including the line feed that ends the long line. What follows goes
    // through the normal path below.
    const std::string_view rest = piece.substr(0, line_end == std::string_view::npos ? piece.size() : line_end + 1);
    stream_.append(rest);
    stream_.settle_unparsed();
    out = text::visible_controls(rest);
    if (line_end == std::string_view::npos) return out;
    line_as_written_ = false;
    ++drawn_;
    piece.remove_prefix(line_end + 1);
  }
  stream_.append(piece);
  const std::size_t last_break = piece.rfind('\n');
  if (last_break == std::string_view::npos) {
    const std::string shown = text::visible_controls(piece);
    in_progress_ += shown;
    // A line this long is left as it comes: drawn styled, all of it would be parsed at
    // once when it ends, and Ctrl+C would wait for that. (Code is extended line by line.)
    const bool too_long = in_progress_.size() > markdown::kLongestPart;
    if (too_long && in_progress_.size() - shown.size() <= markdown::kLongestPart && !stream_.open_code()) {
      leave_line_as_written();
    }
    return out + shown;
  }
  // An open code block only grows at its end, so its new lines are appended. Other text beyond
  // `kAlwaysRedrawn` is drawn again once it has grown by a quarter, for example from 8000 to 10000
  // bytes, which keeps the total cost of redrawing in proportion to the reply. Between those
  // points, lines are added as written.
  if (const std::optional<markdown::Stream::OpenCode> code = stream_.open_code(); code) {
    out += erase_line_in_progress() + extend_code(*code);
  } else if (stream_.unfinished() <= kAlwaysRedrawn || stream_.unfinished() >= tail_drawn_ + tail_drawn_ / 4) {
    out += erase_line_in_progress() + redraw(false);
  } else {
    out += append_as_written(piece.substr(0, last_break));
  }
  in_progress_ = text::visible_controls(piece.substr(last_break + 1));
  return out + in_progress_;
}

// Call it once after the last `add`. It ends a line left as written, or replaces what is still
// provisional, such as a table shown as source, by its final form.
std::string TerminalReply::finish() {
  stream_.finish();
  if (line_as_written_) {
    line_as_written_ = false;
    ++drawn_;
    return "\n";
  }
  if (stream_.unfinished() > markdown::kLongestPart) {
    // Only a code block that never closed leaves this much unfinished, and all of it
    // is on the screen already: drawing it again would cost its whole length once
    // more, and Ctrl+C would wait for that.
    const std::string out = in_progress_.empty() ? "" : "\n";
    drawn_ += shown_.size() + (in_progress_.empty() ? 0 : 1);
    shown_.clear();
    shown_rows_.clear();
    in_progress_.clear();
    return out;
  }
  std::string out = erase_line_in_progress();
  return out + redraw(true);
}

}  // namespace quindle::cli
