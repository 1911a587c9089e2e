#include "core/platform/output_capture.h"

#include <algorithm>

namespace quindle::process {

namespace {

bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes in a UTF-8 sequence that begins with `lead`; 1 for anything else.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool is_gbk_lead(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

// Length of `head` without a character cut off at its end.
std::size_t whole_head(std::string_view head, std::string_view encoding) {
  if (encoding == "GBK") {
    // A trail byte can look like a lead byte or ASCII, so only a scan from the start
    // tells which byte begins a character.
    std::size_t i = 0;
    while (i < head.size()) {
      const std::size_t length = is_gbk_lead(static_cast<unsigned char>(head[i])) ? 2 : 1;
      if (i + length > head.size()) return i;
      i += length;
    }
    return head.size();
  }
  // Back over at most three continuation bytes to the lead byte of the last character.
  std::size_t start = head.size();
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if (!is_utf8_continuation(static_cast<unsigned char>(head[start]))) {
      const std::size_t length = utf8_length(static_cast<unsigned char>(head[start]));
      return start + length > head.size() ? start : head.size();
    }
  }
  return head.size();
}

// Bytes at the start of `tail` that belong to a character begun before it.
std::size_t cut_tail_start(std::string_view tail, std::string_view encoding) {
  if (encoding == "GBK") {
    // Bytes below 0x40 are never part of a double-byte character, so one of them is
    // a sure character boundary; without any, nothing of the tail can be placed.
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (static_cast<unsigned char>(tail[i]) < 0x40) return i;
    }
    return tail.size();
  }
  std::size_t skip = 0;
  while (skip < 3 && skip < tail.size() && is_utf8_continuation(static_cast<unsigned char>(tail[skip]))) ++skip;
  return skip;
}

}  // namespace

OutputCapture::OutputCapture(std::size_t limit)
    : head_limit_(limit - limit / 2), tail_limit_(limit / 2), unbounded_(limit == 0) {}

void OutputCapture::append(std::string_view bytes) {
  total_ += bytes.size();
  if (unbounded_) {
    head_.append(bytes);
    return;
  }
  const std::size_t to_head = std::min(bytes.size(), head_limit_ - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty() || tail_limit_ == 0) return;
  // Only the last tail_limit_ bytes of this piece can be in the final tail.
  if (bytes.size() > tail_limit_) bytes.remove_prefix(bytes.size() - tail_limit_);
  if (tail_.size() < tail_limit_) {
    const std::size_t to_fill = std::min(bytes.size(), tail_limit_ - tail_.size());
    tail_.append(bytes.substr(0, to_fill));
    bytes.remove_prefix(to_fill);
  }
  // The ring is full: the rest overwrites its oldest bytes.
  while (!bytes.empty()) {
    const std::size_t run = std::min(bytes.size(), tail_limit_ - tail_start_);
    tail_.replace(tail_start_, run, bytes.substr(0, run));
    tail_start_ = (tail_start_ + run) % tail_limit_;
    bytes.remove_prefix(run);
  }
}

std::string OutputCapture::finish(std::string_view encoding, LeftOut& left_out) {
  std::rotate(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_start_), tail_.end());
  tail_start_ = 0;
  left_out = {};
  if (total_ == head_.size() + tail_.size()) {
    head_ += tail_;
    return std::move(head_);
  }
  head_.resize(whole_head(head_, encoding));
  tail_.erase(0, cut_tail_start(tail_, encoding));
  left_out = {head_.size(), total_ - head_.size() - tail_.size()};
  head_ += tail_;
  return std::move(head_);
}

}  // namespace quindle::process
