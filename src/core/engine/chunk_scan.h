// A light reader for the streamed chunks that make up almost all of a reply: plain
// reasoning or output text. It validates the whole payload in one pass and reads only
// what such a chunk needs; anything it is not sure about goes to the general parser.
#pragma once

#include <string>
#include <string_view>

namespace quindle::engine {

struct PlainChunk {
  bool had_choices = false;  // "choices" was a non-empty list
  std::string reasoning;     // `reasoning_content`, else `reasoning`; "" when absent
  const char* reasoning_member = "";  // which of the two `reasoning` came from
  std::string content;
};

// Reads the payload of a "data:" line (what follows the prefix). True when the chunk
// is an object whose first choice carries at most text deltas and an ordinary finish
// reason; `out` then holds its texts (its buffers are reused between calls). False
// for anything else: usage, tool calls, errors, duplicate or escaped member names,
// unexpected types, UTF-16 surrogate escapes, invalid UTF-8, malformed or trailing
// text. False says only "not plain", never "invalid".
bool scan_plain_chunk(std::string_view payload, PlainChunk& out);

}  // namespace quindle::engine
