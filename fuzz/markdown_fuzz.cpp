// Any byte string as a streamed reply: cut into pieces the first byte chooses, read
// back through the stream's final blocks, tail and open code block at every piece. No
// input crashes it, nests deeper than the drawing depth or yields a wider table, and
// the text made visible holds no control character.
#include "core/base/markdown.h"
#include "core/base/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace quindle;

void check(const std::vector<markdown::Block>& blocks) {
  for (const markdown::Block& block : blocks) {
    if (block.quote > markdown::kDeepest || block.indent > markdown::kDeepest) std::abort();
    if (block.kind == markdown::BlockKind::table && block.align.size() > markdown::kWidestTable) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  markdown::Stream stream;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    stream.append(input.substr(at, piece));
    check(stream.take_final());
    if (const auto code = stream.open_code()) {
      if (!code->code.empty() && code->code.back() != '\n') std::abort();
    } else if (stream.unfinished() > markdown::kLongestPart + piece) {
      std::abort();  // a long unfinished part is cut, or it is a code block
    } else if (at / piece % 32 == 0) {
      check(stream.tail(at % 2 == 0));
    }
  }
  stream.finish();
  check(stream.take_final());
  for (unsigned char c : text::visible_controls(input)) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) std::abort();
  }
  return 0;
}
