/*
 * Turns Markdown into a flat list of display blocks, whole through parse() or piece by piece
 * through Stream. Fenced code is cut out first by find_fence(), and the text between fences goes
 * to md4c, whose callbacks drive Builder; lists and quotes become depths on a block instead of
 * nested nodes. Stream keeps the whole text and an offset, settled_, before which everything was
 * handed out or skipped. After append(), take_final() returns blocks that are done and moves the
 * offset, while tail() and open_code() show what follows it without moving it.
 */
#include "core/base/markdown.h"

#include "core/base/text.h"

#include <md4c.h>

#include <algorithm>
#include <cstdlib>

namespace quindle::markdown {
namespace {

// With MD_FLAG_NOHTML, tags arrive as ordinary text. Block and span kinds that Builder's switches
// do not name are ignored there, so a flag that brings a new kind needs a case too.
constexpr unsigned kFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS |
                            MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_NOHTML;

// Named entities models actually write; any other stays as written.
std::string decode_entity(std::string_view entity) {
  struct Named {
    const char* name;
    const char* text;
  };
  static constexpr Named kNamed[] = {
      {"&amp;", "&"},       {"&lt;", "<"},        {"&gt;", ">"},         {"&quot;", "\""},
      {"&apos;", "'"},      {"&nbsp;", "\u00a0"}, {"&copy;", "\u00a9"},  {"&reg;", "\u00ae"},
      {"&trade;", "\u2122"}, {"&hellip;", "\u2026"}, {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"},
      {"&times;", "\u00d7"}, {"&rarr;", "\u2192"}, {"&larr;", "\u2190"},  {"&middot;", "\u00b7"},
  };
  for (const Named& named : kNamed) {
    if (entity == named.name) return named.text;
  }
  // "&#65;" leaves the digits "65" and "&#x41;" leaves "41", both an "A". Without digits ("&#x;")
  // the entity stays as written. Zero, surrogates and numbers past 0x10FFFF become U+FFFD, as do
  // numbers too long for strtoul, which then gives its largest value.
  if (entity.size() > 3 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    const std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (!digits.empty() && end && *end == '\0') {
      const bool valid = value > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
      return text::to_utf8(valid ? static_cast<char32_t>(value) : U'\uFFFD');
    }
  }
  return std::string(entity);
}

// md4c passes link addresses and info strings with their entities still encoded and only marks
// where they are, so they are decoded here.
std::string attribute_text(const MD_ATTRIBUTE& attr) {
  std::string out;
  if (!attr.text || attr.size == 0) return out;
  if (!attr.substr_offsets) return std::string(attr.text, attr.size);
  // There is one more offset than there are parts, and the last equals attr.size: that ends the
  // loop and makes reading entry i + 1 valid.
  for (int i = 0; attr.substr_offsets[i] < attr.size; ++i) {
    const MD_OFFSET from = attr.substr_offsets[i];
    const MD_OFFSET to = attr.substr_offsets[i + 1];
    const std::string_view part(attr.text + from, to - from);
    if (attr.substr_types[i] == MD_TEXT_ENTITY) {
      out += decode_entity(part);
    } else if (attr.substr_types[i] == MD_TEXT_NULLCHAR) {
      out += "\uFFFD";
    } else {
      out += part;
    }
  }
  return out;
}

// Whether an empty line separates `next` from `prev` when drawn.
bool spaced_between(const Block& prev, const Block& next, bool in_tight_list) {
  if (prev.kind == BlockKind::code || next.kind == BlockKind::code) return false;
  // Both blocks must be indented: one outside the list is still set apart from its items.
  if (in_tight_list && next.indent > 0 && prev.indent > 0) return false;
  return true;
}

// At most one block is open, in current_; closed ones move to blocks_ in text order. A bullet
// waits in marker_ until the first block of its item takes it. One Builder serves all stretches of
// text between code blocks.
class Builder {
 public:
  void markdown(std::string_view text) {
    if (text.empty()) return;
    MD_PARSER parser{};
    parser.flags = kFlags;
    // md4c is a C library, so each callback is a lambda without captures and gets the Builder back
    // through the user pointer. Returning 0 lets the parse go on.
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      static_cast<Builder*>(self)->enter_block(type, detail);
      return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      static_cast<Builder*>(self)->leave_block(type, detail);
      return 0;
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
      static_cast<Builder*>(self)->enter_span(type, detail);
      return 0;
    };
    parser.leave_span = [](MD_SPANTYPE type, void* detail, void* self) {
      static_cast<Builder*>(self)->leave_span(type, detail);
      return 0;
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
      static_cast<Builder*>(self)->add_text(type, std::string_view(text, size));
      return 0;
    };
    md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, this);
    // Nothing may leak into the next stretch: open() takes depths from lists_ and quote_, and
    // push() takes the spacing from lists_.
    close_block();
    lists_.clear();
    quote_ = 0;
  }

  void code_block(const Fence& fence) {
    Block block;
    block.kind = BlockKind::code;
    block.language = text::trim(fence.lang);
    block.text = fence_code(fence);
    // Pushed without going through open(), so a fenced block gets no quote depth, list indent or
    // bullet, even when its fence was written inside a list.
    push(std::move(block));
  }

  std::vector<Block> take() { return std::move(blocks_); }

 private:
  struct List {
    bool ordered = false;
    unsigned next = 1;
    bool tight = true;
  };

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        // Without this the quote's first paragraph would take the item's bullet and draw it inside
        // the quote.
        flush_empty_item();
        close_block();
        ++quote_;
        break;
      case MD_BLOCK_UL:
        // The enclosing item's text may still be open here. Its indent was fixed when it opened,
        // so the deeper list does not move it; the first nested item closes it.
        flush_empty_item();
        lists_.push_back({false, 1, static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0});
        break;
      case MD_BLOCK_OL: {
        flush_empty_item();
        const auto* ol = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        lists_.push_back({true, ol->start, ol->is_tight != 0});
        break;
      }
      case MD_BLOCK_LI: {
        close_block();
        const auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        List& list = lists_.back();
        if (li->is_task) {
          marker_ = li->task_mark == ' ' ? "\u2610" : "\u2611";
        } else if (list.ordered) {
          marker_ = std::to_string(list.next) + ".";
        } else {
          marker_ = "\u2022";
        }
        // Task items count as well: an ordered list starting at 3 whose second item is a task
        // shows "3.", a box, then "5.".
        ++list.next;
        break;
      }
      case MD_BLOCK_HR:
        flush_empty_item();
        close_block();
        open(BlockKind::rule);
        close_block();
        break;
      case MD_BLOCK_H:
        open(BlockKind::heading);
        current_->level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_CODE: {
        flush_empty_item();
        open(BlockKind::pre);
        const auto* code = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        // Not a code block by our rule: shown as written, fence line included.
        if (code->fence_char) current_->text = std::string(3, code->fence_char) + attribute_text(code->info) + "\n";
        break;
      }
      case MD_BLOCK_P:
        open(BlockKind::paragraph);
        break;
      case MD_BLOCK_TABLE:
        flush_empty_item();
        open(BlockKind::table);
        break;
      case MD_BLOCK_TR:
        if (current_) current_->rows.emplace_back();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (current_ && !current_->rows.empty()) {
          current_->rows.back().emplace_back();
          // Only the header row records alignments, so align holds one entry per column and its
          // size serves as the table's width when the table ends.
          if (current_->rows.size() == 1) {
            const MD_ALIGN align = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
            current_->align.push_back(align == MD_ALIGN_LEFT     ? Align::left
                                      : align == MD_ALIGN_CENTER ? Align::center
                                      : align == MD_ALIGN_RIGHT  ? Align::right
                                                                 : Align::none);
          }
        }
        break;
      default:
        break;
    }
  }

  void leave_block(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        close_block();
        --quote_;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        // Closed while the list is still on the stack, because push() asks the innermost list
        // whether it is tight.
        close_block();
        lists_.pop_back();
        break;
      case MD_BLOCK_LI:
        close_block();
        // The marker is still set only if nothing in the item took it: a bare "-" thus becomes an
        // item without text.
        flush_empty_item();
        break;
      case MD_BLOCK_CODE:
        // The last code line ends in a line break too, which would show as an empty line.
        if (current_ && current_->text.ends_with('\n')) current_->text.pop_back();
        close_block();
        break;
      case MD_BLOCK_TABLE:
        // Has to happen before close_block(), which moves the block away.
        if (current_ && current_->align.size() > kWidestTable) as_source(*current_);
        close_block();
        break;
      case MD_BLOCK_H:
      case MD_BLOCK_P:
        close_block();
        break;
      default:
        break;
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM: style_ |= emphasis; break;
      case MD_SPAN_STRONG: style_ |= strong; break;
      case MD_SPAN_DEL: style_ |= strike; break;
      case MD_SPAN_CODE: style_ |= code; break;
      case MD_SPAN_A:
        hrefs_.push_back(attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href));
        break;
      case MD_SPAN_IMG:
        images_.push_back(attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src));
        break;
      default:
        break;
    }
  }

  void leave_span(MD_SPANTYPE type, void*) {
    switch (type) {
      case MD_SPAN_EM: style_ &= ~unsigned{emphasis}; break;
      case MD_SPAN_STRONG: style_ &= ~unsigned{strong}; break;
      case MD_SPAN_DEL: style_ &= ~unsigned{strike}; break;
      case MD_SPAN_CODE: style_ &= ~unsigned{code}; break;
      case MD_SPAN_A:
        if (!hrefs_.empty()) hrefs_.pop_back();
        break;
      case MD_SPAN_IMG:
        // The picture itself is never fetched: its address is shown after its text.
        if (!images_.empty()) {
          // The description has already been added as ordinary text, so "![cat](a.png)" reads "cat
          // (a.png)". Inside a link, the address becomes part of the link's text.
          append(" (" + images_.back() + ")");
          images_.pop_back();
        }
        break;
      default:
        break;
    }
  }

  void add_text(MD_TEXTTYPE type, std::string_view text) {
    // Text of such a block is kept raw: no spans, styles or decoded entities.
    if (current_ && current_->kind == BlockKind::pre) {
      current_->text += text;
      return;
    }
    switch (type) {
      case MD_TEXT_BR:
      // A soft break is shown as a line break too, so lines stay as they were written.
      case MD_TEXT_SOFTBR:
        append("\n");
        break;
      case MD_TEXT_NULLCHAR:
        append("\uFFFD");
        break;
      case MD_TEXT_ENTITY:
        append(decode_entity(text));
        break;
      default:
        append(text);
        break;
    }
  }

  // Adds text to the block being filled (a table's last cell, or a paragraph opened
  // for text that came without one: a tight list item's).
  void append(std::string_view text) {
    if (!current_) open(BlockKind::paragraph);
    std::vector<Span>* spans = &current_->spans;
    if (current_->kind == BlockKind::table) {
      if (current_->rows.empty() || current_->rows.back().empty()) return;
      spans = &current_->rows.back().back();
    }
    const unsigned style = style_ | (hrefs_.empty() ? 0u : unsigned{link});
    const std::string& href = hrefs_.empty() ? kNoHref : hrefs_.back();
    // Joins pieces that look alike: "a &amp; b" comes in three calls but gives one span, "a & b".
    if (!spans->empty() && spans->back().style == style && spans->back().href == href) {
      spans->back().text += text;
    } else {
      spans->push_back({std::string(text), style, href});
    }
  }

  void open(BlockKind kind) {
    close_block();
    current_.emplace();
    current_->kind = kind;
    // Only the depths stored for drawing are capped; lists_ keeps the real depth, which
    // flush_empty_item() compares.
    current_->quote = std::min(quote_, kDeepest);
    current_->indent = static_cast<int>(std::min(lists_.size(), static_cast<std::size_t>(kDeepest)));
    // An item's first paragraph turns into the item itself, while a heading keeps its kind and
    // just carries the bullet. Later paragraphs of the item find no marker and stay paragraphs at
    // the same indent.
    if (!marker_.empty() && (kind == BlockKind::paragraph || kind == BlockKind::heading)) {
      if (kind == BlockKind::paragraph) current_->kind = BlockKind::item;
      current_->marker = std::move(marker_);
      // A moved-from string has no guaranteed content, and an empty marker_ is what says that no
      // bullet is waiting.
      marker_.clear();
    }
  }

  // A table too wide for any view, as rows of cells between bars in a fixed font.
  static void as_source(Block& table) {
    // Cells "a" and "b" give "| a | b |". Styles, link addresses and alignments are lost.
    table.kind = BlockKind::pre;
    for (const auto& row : table.rows) {
      if (!table.text.empty()) table.text += '\n';
      table.text += '|';
      for (const Cell& cell : row) table.text += " " + plain_text(cell) + " |";
    }
    table.rows.clear();
    table.align.clear();
  }

  // An item with nothing in it, or whose first content is a nested list. Past the
  // drawing depth such items would all stand at one place: only their content is kept.
  void flush_empty_item() {
    if (marker_.empty()) return;
    if (lists_.size() > static_cast<std::size_t>(kDeepest)) {
      marker_.clear();
      return;
    }
    // Opening a paragraph consumes the marker, so this leaves an item with a bullet and no spans.
    open(BlockKind::paragraph);
    close_block();
  }

  void close_block() {
    if (!current_) return;
    push(std::move(*current_));
    current_.reset();
  }

  void push(Block block) {
    // The first block has no predecessor here; Stream::parse_part() sets its spacing when the text
    // is one part of a longer one.
    if (!blocks_.empty()) {
      block.spaced = spaced_between(blocks_.back(), block, !lists_.empty() && lists_.back().tight);
    }
    blocks_.push_back(std::move(block));
  }

  static inline const std::string kNoHref;

  std::vector<Block> blocks_;
  std::optional<Block> current_;
  std::vector<List> lists_;
  std::string marker_;  // the bullet of an item whose first block has not come yet
  int quote_ = 0;
  unsigned style_ = plain;
  std::vector<std::string> hrefs_;
  std::vector<std::string> images_;
};

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The first opening fence at or after `from` (it has no closing fence when called
// past the last complete block).
std::size_t open_fence_at(std::string_view text, std::size_t from) {
  // The line break after the fence must have arrived, so a trailing "```cp" does not count yet.
  // Without an open fence the result is the text's size.
  for (std::size_t open = text.find("```", from); open != std::string_view::npos; open = text.find("```", open + 1)) {
    const std::size_t stop = text.find_first_of("\n`", open + 3);
    if (stop != std::string_view::npos && text[stop] == '\n') return open;
  }
  return text.size();
}

// How far the text may be parsed for good. In "one\n\ntwo" the answer is 5: "two" starts a new
// block after an empty line, but may itself still grow.
std::size_t stable_end_from(std::string_view text, std::size_t from) {
  // Complete code blocks are final, so the search starts after the last of them.
  std::size_t base = from;
  while (std::optional<Fence> fence = find_fence(text, base)) base = fence->end;
  const std::size_t limit = open_fence_at(text, base);
  // An open fence at the start of a line begins a code block whatever comes before it.
  if (limit < text.size()) {
    // In "a\n  ```\nx" the fence is at 4 and its line starts at 2, so 2 is returned and the
    // fence's indentation stays with the unfinished part.
    const std::size_t line = text.rfind('\n', limit == 0 ? 0 : limit - 1);
    const std::size_t line_start = line == std::string_view::npos || limit == 0 ? 0 : line + 1;
    if (line_start >= base && is_blank_line(text.substr(line_start, limit - line_start))) return line_start;
  }
  std::size_t found = base;
  // The rest of a closing fence's line is no line of its own.
  bool previous_blank = false;
  bool whole_line = base == 0 || text[base - 1] == '\n';
  for (std::size_t line = base; line < text.size() && line <= limit;) {
    const char first = text[line];
    // An indented line after an empty one may still belong to the list item above, so no cut is
    // made before it.
    if (previous_blank && line > base && first != ' ' && first != '\t' && first != '\r' && first != '\n') found = line;
    if (line == limit) break;
    const std::size_t end = text.find('\n', line);
    if (end == std::string_view::npos || end >= limit) break;  // not whole yet, or an open fence begins in it
    previous_blank = whole_line && is_blank_line(text.substr(line, end - line));
    whole_line = true;
    line = end + 1;
  }
  return found;
}

}  // namespace

// In "a\n```cpp\nx\n```" the fence begins at 2 and ends at 14, with the language "cpp" and the
// code "x\n". The closing backticks count wherever they stand, even in the middle of a line.
std::optional<Fence> find_fence(std::string_view text, std::size_t from) {
  for (std::size_t open = text.find("```", from); open != std::string_view::npos; open = text.find("```", open + 1)) {
    std::size_t q = open + 3;
    while (q < text.size() && text[q] != '\n' && text[q] != '`') ++q;
    // A backtick before the line's end means inline code, not an opening fence; the search moves
    // on by one byte.
    if (q >= text.size() || text[q] != '\n') continue;
    const std::size_t close = text.find("```", q + 1);
    // Any later opening would search for its close even later.
    if (close == std::string_view::npos) return std::nullopt;
    return Fence{open, close + 3, std::string(text.substr(open + 3, q - open - 3)),
                 std::string(text.substr(q + 1, close - q - 1))};
  }
  return std::nullopt;
}

// One backtick more than the longest run in the body, and at least three: a body containing "```"
// gets a fence of four.
std::string fence_for(std::string_view body) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string fence_code(const Fence& fence) {
  std::string code = fence.code;
  // Only one line break goes, the one before the closing fence: "x\n\n" keeps its empty line as
  // "x\n".
  if (!code.empty() && code.back() == '\n') code.pop_back();
  return code;
}

std::vector<Block> parse(std::string_view reply) {
  Builder builder;
  std::size_t at = 0;
  // Each stretch between fences is parsed on its own, so a list or quote ends where a code block
  // begins. A fence never closed stays in the last stretch and goes to md4c.
  while (std::optional<Fence> fence = find_fence(reply, at)) {
    builder.markdown(reply.substr(at, fence->begin - at));
    builder.code_block(*fence);
    at = fence->end;
  }
  builder.markdown(reply.substr(at));
  return builder.take();
}

std::string plain_text(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& span : spans) out += span.text;
  return out;
}

std::size_t shown_bytes(const Block& block) {
  // An estimate with a fixed share per block and cell: a table of one row with "ab" and "c" counts
  // 16 + (8 + 2) + (8 + 1) = 35. Markers and link addresses are left out.
  std::size_t bytes = block.text.size() + 16;
  for (const Span& span : block.spans) bytes += span.text.size();
  for (const auto& row : block.rows) {
    for (const Cell& cell : row) {
      bytes += 8;
      for (const Span& span : cell) bytes += span.text.size();
    }
  }
  return bytes;
}

std::size_t stable_end(std::string_view text) { return stable_end_from(text, 0); }

void Stream::append(std::string_view piece) { text_ += piece; }

// Gives up all text so far without making blocks of it. With no last block to compare against,
// parse_part() later judges the spacing from the text after unparsed_end_.
void Stream::settle_unparsed() {
  settled_ = text_.size();
  looked_ = text_.size();
  last_final_.reset();
  cut_before_ = false;
  unparsed_before_ = true;
  unparsed_end_ = text_.size();
  code_at_ = std::string::npos;
}

std::vector<Block> Stream::parse_part(std::size_t from, std::size_t to) const {
  std::vector<Block> blocks = parse(std::string_view(text_).substr(from, to - from));
  // Parts meet at an empty line or at a code block's edge, or inside a block cut for its length.
  if (!blocks.empty() && last_final_) {
    // The rest of a block cut for its length continues it without a gap. List state does not carry
    // over between parts, hence the false.
    blocks.front().spaced = !cut_before_ && spaced_between(*last_final_, blocks.front(), false);
  } else if (!blocks.empty() && unparsed_before_) {
    // After text settled unparsed, only the text itself tells whether an empty line came.
    const std::size_t first = text_.find_first_not_of(" \t", unparsed_end_);
    // If only blanks follow, `first` is npos, which is never below `to`, so the text is not read
    // there.
    blocks.front().spaced = first < to && text_[first] == '\n';
  }
  return blocks;
}

bool Stream::in_open_code() {
  // The opening fence is examined once per settled position; npos matches no position and forces a
  // new look.
  if (code_at_ != settled_) {
    code_at_ = std::string::npos;
    const std::size_t open = text_.find_first_not_of(" \t", settled_);
    if (open == std::string::npos || text_.compare(open, 3, "```") != 0) return false;
    const std::size_t stop = text_.find_first_of("\n`", open + 3);
    if (stop == std::string::npos || text_[stop] != '\n') return false;
    code_at_ = settled_;
    code_body_ = stop + 1;
    close_scanned_ = code_body_;
  }
  // Two bytes back: a closing fence may have been split between pieces.
  const std::size_t from = std::max(code_body_, close_scanned_ >= 2 ? close_scanned_ - 2 : 0);
  // Starts near the end of the last search, so a long block costs its length once in total, not
  // once per piece. With "``" already searched and "`" just added, going two bytes back finds the
  // fence.
  if (text_.find("```", from) != std::string::npos) return false;
  close_scanned_ = text_.size();
  return true;
}

std::optional<Stream::OpenCode> Stream::open_code() {
  if (finished_ || !in_open_code()) return std::nullopt;
  const std::size_t open = text_.find_first_not_of(" \t", settled_);
  const std::size_t last = text_.rfind('\n');
  // Only whole lines are given: for "```py\nab\nc" the body starts at 6 and the code is "ab\n",
  // with "c" held back. It is a view into text_, which the next append() may invalidate.
  const std::size_t end = last == std::string::npos || last + 1 < code_body_ ? code_body_ : last + 1;
  return OpenCode{text::trim(std::string_view(text_).substr(open + 3, code_body_ - 1 - open - 3)),
                  std::string_view(text_).substr(code_body_, end - code_body_)};
}

// Bounds how much text can stay unsettled. Returning settled_ means no cut is needed.
std::size_t Stream::forced_end() const {
  if (text_.size() - settled_ < kLongestPart) return settled_;
  const std::size_t last = text_.rfind('\n');
  // A line break in the first half is passed over, as cutting there would leave most of the text
  // unsettled.
  if (last != std::string::npos && last + 1 > settled_ + kLongestPart / 2) return last + 1;
  // One line of this length: cut at its end, never inside a character.
  std::size_t end = text_.size();
  while (end > settled_ && (static_cast<unsigned char>(text_[end - 1]) & 0xC0) == 0x80) --end;
  // The loop dropped the trailing continuation bytes and this drops their lead byte. The last
  // non-ASCII character thus moves to the next part even if complete: a text ending in C3 A9 is
  // cut before C3.
  if (end > settled_ && static_cast<unsigned char>(text_[end - 1]) >= 0xC0) --end;
  return end;
}

std::vector<Block> Stream::take_final() {
  // Nothing is final until the fence closes; meanwhile open_code() gives the lines that have come.
  if (!finished_ && in_open_code()) return {};
  // A long unfinished part is looked through again once it has grown by a quarter:
  // looking at every piece would cost its length each time.
  constexpr std::size_t kAlwaysLooked = 2 * 1024;
  std::size_t end = settled_;
  const std::size_t unfinished = text_.size() - settled_;
  if (finished_) {
    end = text_.size();
  } else if (unfinished <= kAlwaysLooked || text_.size() >= looked_ + unfinished / 4) {
    end = stable_end_from(text_, settled_);
    looked_ = text_.size();
  }
  const std::size_t stable = end;
  if (!finished_) end = std::max(end, forced_end());
  if (end <= settled_) return {};
  // Comes before the updates below: parse_part() needs cut_before_ and last_final_ as the previous
  // part left them.
  std::vector<Block> blocks = parse_part(settled_, end);
  settled_ = end;
  cut_before_ = end > stable;
  // A part of blank text gives no blocks, and the next one is then still spaced against the last
  // real block.
  if (!blocks.empty()) {
    last_final_ = blocks.back();
    unparsed_before_ = false;
  }
  return blocks;
}

// Parses the unsettled rest afresh on each call and changes no state, so its blocks are
// provisional and may come out differently once more text arrives.
std::vector<Block> Stream::tail(bool whole_lines) const {
  std::size_t end = text_.size();
  if (whole_lines) {
    const std::size_t last = text_.rfind('\n');
    // No line break since settled_ means no whole line yet, and the result is empty.
    end = last == std::string::npos || last < settled_ ? settled_ : last + 1;
  }
  if (end <= settled_) return {};
  return parse_part(settled_, end);
}

}  // namespace quindle::markdown
