// What a child prints on one stream, kept within a bound: past it only the first and
// the last bytes are kept, as a head and a tail, and the bytes between are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quindle::process {

// Where bytes of a stream were left out, and how many.
struct LeftOut {
  std::size_t at = 0;       // offset in the kept text: head before it, tail from it
  std::uint64_t bytes = 0;  // 0: the text is the whole stream
};

class OutputCapture {
 public:
  // `limit` bytes at most are kept, half as head and half as tail; 0 keeps everything.
  explicit OutputCapture(std::size_t limit);

  void append(std::string_view bytes);

  // The kept text (head then tail) and where bytes were left out. The seams move to
  // character boundaries of `encoding` ("UTF-8" or "GBK"), so no character is cut.
  std::string finish(std::string_view encoding, LeftOut& left_out);

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  // The newest bytes past the head; once full a ring whose oldest byte is at tail_start_.
  std::string tail_;
  std::size_t tail_start_ = 0;
  std::uint64_t total_ = 0;
  bool unbounded_;
};

}  // namespace quindle::process
