/*
 * Packs text into chunks, counting lengths in code points and cutting at byte offsets. Both public
 * functions run chunk_into, which gathers lines into paragraphs and hands each to a Builder; the
 * Builder holds one open chunk and appends it to the caller's vector when it is closed. The lines
 * are views into the caller's text, which must stay alive throughout, and the last open chunk is
 * delivered only by the closing flush.
 */
#include "core/state/docs/chunker.h"

#include "core/base/text.h"

namespace quindle::docs {

namespace {

struct Line {
  std::string_view text;
  std::size_t length = 0;  // code points
  int number = 0;
};

// `## Notes` and a bare `#` count; `#tag`, seven hashes or an indented heading do not.
bool is_heading(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 6 && (hashes == line.size() || line[hashes] == ' ');
}

// Byte offset of the code point `n` of `s` (or its size).
std::size_t offset_of(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

// length_ is the code point count of current_.text, and 0 means no chunk is open, so code that
// adds text must raise it too.
class Builder {
 public:
  Builder(std::size_t target, int page, std::vector<Chunk>& out) : target_(target), page_(page), out_(out) {}

  // A paragraph: consecutive non-blank lines. A heading starts a chunk of its own when
  // the current one already holds a fair share of the target.
  void paragraph(const std::vector<Line>& lines) {
    std::size_t size = 0;
    for (const Line& line : lines) size += line.length + 1;
    const bool heading = is_heading(lines.front().text);
    // At a target of 800 a heading closes a chunk that holds 200 or more; with 150 held it joins
    // that chunk.
    if (length_ > 0 && (length_ + size > target_ || (heading && length_ >= target_ / 4))) flush();
    // Paragraphs in one chunk keep their blank line between them.
    if (length_ > 0) {
      current_.text += '\n';
      ++length_;
    }
    for (const Line& line : lines) add_line(line);
  }

  void flush() {
    if (length_ == 0) return;
    current_.page = page_;
    if (!text::is_blank(current_.text)) out_.push_back(std::move(current_));
    current_ = Chunk{};
    length_ = 0;
  }

 private:
  void add_line(const Line& line) {
    if (length_ > 0 && length_ + line.length + 1 > target_) flush();
    std::string_view rest = line.text;
    std::size_t rest_length = line.length;
    // One line longer than the target: pieces of exactly the target.
    while (rest_length > target_) {
      // At a target of 800 a line of 2000 gives two chunks of 800 and leaves 400 open for the
      // following lines to join, all with the same line number.
      flush();
      const std::size_t cut = offset_of(rest, target_);
      start(line.number);
      current_.text.assign(rest.substr(0, cut));
      length_ = target_;
      flush();
      rest = rest.substr(cut);
      rest_length -= target_;
    }
    if (rest_length == 0 && rest.empty() && line.length > 0) return;
    if (length_ == 0) {
      start(line.number);
    } else {
      current_.text += '\n';
      ++length_;
    }
    current_.text += rest;
    current_.last_line = line.number;
    length_ += rest_length;
  }

  void start(int line) {
    current_.first_line = line;
    current_.last_line = line;
  }

  std::size_t target_;
  int page_;
  std::vector<Chunk>& out_;
  Chunk current_;
  std::size_t length_ = 0;
};

void chunk_into(std::string_view text, std::size_t target, int page, std::vector<Chunk>& out) {
  Builder builder(target, page, out);
  std::vector<Line> paragraph;
  int number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    ++number;
    if (text::is_blank(line)) {
      if (!paragraph.empty()) builder.paragraph(paragraph);
      paragraph.clear();
    } else {
      // A heading opens a paragraph of its own.
      if (is_heading(line) && !paragraph.empty()) {
        builder.paragraph(paragraph);
        paragraph.clear();
      }
      // Lines right below a heading join its paragraph: `intro`, `# A`, `body` become `intro` and
      // `# A` with `body`.
      paragraph.push_back({line, text::length(line), number});
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  if (!paragraph.empty()) builder.paragraph(paragraph);
  builder.flush();
}

}  // namespace

std::vector<Chunk> chunk_text(std::string_view text, std::size_t target) {
  std::vector<Chunk> chunks;
  // A target of 0 must not reach the Builder: its loop over a long line would cut nothing and
  // never end.
  chunk_into(text, target == 0 ? kChunkChars : target, 0, chunks);
  return chunks;
}

std::vector<Chunk> chunk_pages(std::string_view text, std::size_t target) {
  std::vector<Chunk> chunks;
  int page = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\f', pos);
    if (end == std::string_view::npos) end = text.size();
    chunk_into(text.substr(pos, end - pos), target == 0 ? kChunkChars : target, page, chunks);
    // Blank pages still count, so in `a\f\fb` the `b` is on page 3, while a form feed at the very
    // end opens no further page.
    pos = end + 1;
    ++page;
  }
  return chunks;
}

}  // namespace quindle::docs
