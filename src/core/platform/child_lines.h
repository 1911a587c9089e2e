// The lines of a child's output as its bytes arrive, for the platform files of the
// long-lived child: a line longer than the limit is skipped to its end rather than kept.
#pragma once

#include "core/platform/child.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quindle::child {

class OutputLines {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole line (without "\n" or "\r\n"), `too_long` for one past
  // `max_length`, or nullopt until more bytes arrive.
  std::optional<ReadStatus> next(std::string& line, std::size_t max_length);

  // Once the output is over: a last line without a line end, if there is one.
  bool rest(std::string& line);

 private:
  std::string buffer_;     // bytes after the last line handed out
  std::size_t scanned_ = 0;  // where the search for the line end goes on
  bool skipping_ = false;  // inside a line that was too long
};

}  // namespace quindle::child
