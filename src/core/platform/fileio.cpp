/*
 * Reads files whole, by their tail or by their head, writes bytes in place, lists folders and
 * converts line ends, all through the standard library. Filesystem and stream failures come back
 * as nullopt, an empty list, false or an error code. The platform's replace_file calls
 * remove_stale_temporaries before it makes its own temporary, and FileLock opens the path
 * lock_path_of returns. The name patterns here must therefore stay in step with the names those
 * functions create.
 */
#include "core/platform/fileio.h"

#include "core/base/text.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace quindle::fileio {

std::optional<std::string> read_all(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  // A size that cannot be told is no refusal here; the check inside the loop still enforces the
  // bound.
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > max_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  // Read in blocks so a file that grows while it is read still meets the bound.
  char block[64 * 1024];
  // The last, short block makes read() fail yet still delivers bytes, hence gcount(). A file of
  // 100000 bytes gives 65536, then 34464 with a failed read, then 0, which ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    content.append(block, static_cast<std::size_t>(in.gcount()));
    if (content.size() > max_bytes) return std::nullopt;
  }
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
  // With size 10 and max_bytes 4 the read starts at 6; a file of 4 bytes or fewer starts at 0 and
  // counts as whole.
  const std::uintmax_t start = size > max_bytes ? size - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (in.bad()) return std::nullopt;
  // The file may have shrunk since its size was taken, so the unread zeros are cut off.
  tail.resize(static_cast<std::size_t>(in.gcount()));
  whole = start == 0;
  // A cut between the two characters of "\r\n" leaves a lone "\n" in front, which passes through
  // unchanged.
  return from_line_ends(tail);
}

std::vector<std::string> sorted_entries(const std::filesystem::path& dir, bool folders_only) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // An entry whose type cannot be read is left out of a folders-only list; its own error code
    // keeps that from ending the loop.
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

// The name mkstemp() gives a temporary of `file`: ".<file>." and six letters or digits.
bool is_temporary_of(const std::string& name, const std::string& file) {
  const std::string prefix = "." + file + ".";
  // For "a.txt" the prefix ".a.txt." has 7 characters, so only names of 13 can match.
  // ".a.txt.lock" has 11 and is never taken for a temporary.
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// errno as left by the failed stream call; a stream may fail without setting it.
std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

}  // namespace

std::error_code write_bytes(const std::filesystem::path& path, std::string_view bytes, bool append) {
  // Cleared first, or last_error() could report a code left by some earlier call.
  errno = 0;
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!out) return last_error();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream's buffer, so a write that fails only then is still seen by the
  // check below.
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
    // A limit of 70000 is read as 65536 and then 4464 bytes, never past the limit.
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
  // An empty line_end would match at every position without moving `i` on, and the loop would
  // never finish.
  if (line_end == "\n" || line_end.empty()) return std::string(stored);
  std::string out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size();) {
    // Near the end compare() sees fewer characters, so a final lone "\r" differs from "\r\n" and
    // is kept.
    if (stored.compare(i, line_end.size(), line_end) == 0) {
      out.push_back('\n');
      i += line_end.size();
    } else {
      out.push_back(stored[i++]);
    }
  }
  return out;
}

std::filesystem::path lock_path_of(const std::filesystem::path& path) {
  // Hidden, as the file itself may already be.
  std::filesystem::path name = text::from_path(path.filename()).starts_with('.') ? "" : ".";
  // "b.json" gives ".b.json.lock" and ".env" gives ".env.lock".
  name += path.filename();
  name += ".lock";
  return path.has_parent_path() ? path.parent_path() / name : name;
}

void remove_stale_temporaries(const std::filesystem::path& path, std::filesystem::file_time_type::duration min_age) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::string file = text::from_path(path.filename());
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_of(text::from_path(it->path().filename()), file)) continue;
    std::error_code entry_ec;
    const auto written = it->last_write_time(entry_ec);
    // A timestamp in the future gives a negative age, so that file stays. An entry that vanished
    // meanwhile sets entry_ec and is skipped.
    if (!entry_ec && now - written >= min_age && it->is_regular_file(entry_ec)) {
      std::filesystem::remove(it->path(), entry_ec);
    }
  }
}

}  // namespace quindle::fileio
