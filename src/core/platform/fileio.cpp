#include "core/platform/fileio.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace quindle::fileio {

std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

std::optional<std::string> read_text_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, bool& whole) {
  std::error_code ec;
  // Only regular files: a folder or a pipe in the way is unreadable, not a hang.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::uintmax_t start = size > max_bytes ? size - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (in.bad()) return std::nullopt;
  tail.resize(static_cast<std::size_t>(in.gcount()));
  whole = start == 0;
#ifdef _WIN32
  // What text mode does: each "\r\n" reads as one line break.
  std::size_t out = 0;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] == '\r' && i + 1 < tail.size() && tail[i + 1] == '\n') continue;
    tail[out++] = tail[i];
  }
  tail.resize(out);
#endif
  return tail;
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

}  // namespace quindle::fileio
