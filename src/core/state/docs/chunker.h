// Cuts a document's text into chunks of about a target length for the index: at
// blank lines and headings where it can, at line ends where a paragraph is too long,
// and inside a line only when one line alone is too long. Each chunk knows its lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::docs {

struct Chunk {
  int first_line = 1;  // 1-based, within its page for a PDF
  int last_line = 1;
  int page = 0;        // 1-based page of a PDF; 0 for other files
  std::string text;
};

constexpr std::size_t kChunkChars = 800;

// `text` uses LF line ends. Chunks hold at most about `target` code points (a cut
// inside a line gives exactly `target`); blank text gives no chunk.
std::vector<Chunk> chunk_text(std::string_view text, std::size_t target = kChunkChars);

// The same for pdftotext's output, whose pages end with a form feed: no chunk spans
// two pages, and each carries its page number.
std::vector<Chunk> chunk_pages(std::string_view text, std::size_t target = kChunkChars);

}  // namespace quindle::docs
