#include "core/platform/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace quindle::fileio {

std::optional<std::string> read_all(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > max_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  // Read in blocks so a file that grows while it is read still meets the bound.
  char block[64 * 1024];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    content.append(block, static_cast<std::size_t>(in.gcount()));
    if (content.size() > max_bytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return content;
}

std::vector<std::string> sorted_entries(const std::filesystem::path& dir, bool folders_only) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!folders_only || it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The name mkstemp() gives a temporary of `file`: ".<file>." and six letters or digits.
bool is_temporary_of(const std::string& name, const std::string& file) {
  const std::string prefix = "." + file + ".";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Makes a completed rename survive a power loss: the new name lives in the folder.
void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path, std::filesystem::file_time_type::duration min_age) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::string file = path.filename().string();
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_of(it->path().filename().string(), file)) continue;
    std::error_code entry_ec;
    const auto written = it->last_write_time(entry_ec);
    if (!entry_ec && now - written >= min_age && it->is_regular_file(entry_ec)) {
      std::filesystem::remove(it->path(), entry_ec);
    }
  }
}

bool replace_file(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  remove_stale_temporaries(path);
  std::string hidden_name = ".";
  hidden_name += path.filename().string();
  hidden_name += ".XXXXXX";
  std::string temp_name = (dir / hidden_name).string();
  const int fd = ::mkstemp(temp_name.data());
  if (fd < 0) return false;
  const char* data = content.data();
  std::size_t left = content.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Keep the permissions an ordinary new file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ok = ok && ::fchmod(fd, 0666 & ~mask) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = std::rename(temp_name.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp_name.c_str());
  if (ok) sync_folder(dir);
  return ok;
}

}  // namespace quindle::fileio
