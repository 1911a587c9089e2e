/*
 * Keeps a child's error output in a size-limited log and cuts its standard output into lines. The
 * log locks its mutex for each append; the line splitter has no lock, so one thread at a time may
 * use it. Bytes are appended, next is called until it gives nullopt, and rest is called once the
 * output has ended.
 */
#include "core/platform/child.h"
#include "core/platform/child_lines.h"

#include <fstream>
#include <system_error>

namespace quindle::child {

RotatingLog::RotatingLog(std::filesystem::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}

void RotatingLog::append(std::string_view bytes) {
  if (path_.empty() || bytes.empty()) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!opened_) {
    // A log left by an earlier run counts toward the limit.
    std::filesystem::create_directories(path_.parent_path(), ec);
    const auto existing = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(existing);
    opened_ = true;
  }
  while (!bytes.empty()) {
    if (size_ >= limit_) {
      auto older = path_;
      older += ".1";
      std::filesystem::rename(path_, older, ec);
      if (ec) std::filesystem::remove(path_, ec);
      size_ = 0;
    }
    const std::size_t room = limit_ > size_ ? limit_ - size_ : 0;
    // With a limit of 10, a size of 8 and 5 new bytes, 2 go here and 3 open the next log. Room is
    // 0 only when the limit is 0; taking everything then keeps the loop moving.
    const std::string_view piece = bytes.substr(0, room == 0 ? bytes.size() : room);
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return;
    size_ += piece.size();
    bytes.remove_prefix(piece.size());
  }
}

std::optional<ReadStatus> OutputLines::next(std::string& line, std::size_t max_length) {
  const std::size_t nl = buffer_.find('\n', scanned_);
  if (nl == std::string::npos) {
    // The next search starts here, so a line arriving in many pieces is not rescanned from its
    // start.
    scanned_ = buffer_.size();
    if (skipping_ || buffer_.size() > max_length) {
      skipping_ = true;
      buffer_.clear();
      scanned_ = 0;
    }
    return std::nullopt;
  }
  scanned_ = 0;
  if (skipping_) {
    skipping_ = false;
    buffer_.erase(0, nl + 1);
    return ReadStatus::too_long;
  }
  std::size_t length = nl;
  if (length > 0 && buffer_[length - 1] == '\r') --length;
  if (length > max_length) {
    buffer_.erase(0, nl + 1);
    return ReadStatus::too_long;
  }
  if (nl + 1 == buffer_.size()) {
    // The usual case: the line is all there is; hand the buffer over without a copy.
    buffer_.resize(length);
    line.swap(buffer_);
    buffer_.clear();
  } else {
    line.assign(buffer_, 0, length);
    buffer_.erase(0, nl + 1);
  }
  return ReadStatus::line;
}

bool OutputLines::rest(std::string& line) {
  // An overlong line still being skipped when the output ends is dropped without a report.
  if (buffer_.empty() || skipping_) return false;
  if (buffer_.back() == '\r') buffer_.pop_back();
  line.swap(buffer_);
  buffer_.clear();
  scanned_ = 0;
  return true;
}

}  // namespace quindle::child
