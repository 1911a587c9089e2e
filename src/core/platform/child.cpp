#include "core/platform/child.h"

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
    const std::string_view piece = bytes.substr(0, room == 0 ? bytes.size() : room);
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return;
    size_ += piece.size();
    bytes.remove_prefix(piece.size());
  }
}

}  // namespace quindle::child
