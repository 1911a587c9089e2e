#include "core/platform/fileio.h"

#include "core/base/text.h"

#include <algorithm>
#include <cerrno>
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

std::vector<std::string> sorted_entries(const std::filesystem::path& dir, bool folders_only) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!folders_only || it->is_directory(type_ec)) names.push_back(text::from_path(it->path().filename()));
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

bool replace_text_file(const std::filesystem::path& path, std::string_view text) {
  return replace_file(path, to_line_ends(text));
}

namespace {

// errno as left by the failed stream call; a stream may fail without setting it.
std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

}  // namespace

std::error_code write_bytes(const std::filesystem::path& path, std::string_view bytes, bool append) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!out) return last_error();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return last_error();
  return {};
}

std::error_code read_head(const std::filesystem::path& path, std::size_t limit, std::string& out) {
  out.clear();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::make_error_code(std::errc::is_a_directory);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return last_error();
  char buffer[65536];
  while (out.size() < limit && in) {
    in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, limit - out.size())));
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return last_error();
  return {};
}

std::string to_line_ends(std::string_view text, std::string_view line_end) {
  if (line_end == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') {
      out.append(line_end);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string from_line_ends(std::string_view stored, std::string_view line_end) {
  if (line_end == "\n" || line_end.empty()) return std::string(stored);
  std::string out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size();) {
    if (stored.compare(i, line_end.size(), line_end) == 0) {
      out.push_back('\n');
      i += line_end.size();
    } else {
      out.push_back(stored[i++]);
    }
  }
  return out;
}

}  // namespace quindle::fileio
