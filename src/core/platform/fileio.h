// File reads and writes for the system's own files and the tools. Files are always
// opened in binary mode; text files get the platform's line ending through
// to_line_ends/from_line_ends, the one place where line ends are converted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quindle::fileio {

// The file's bytes, or nullopt when it cannot be read or holds more than `max_bytes`
// (a file of absurd size is refused before it is read).
std::optional<std::string> read_all(const std::filesystem::path& path, std::uintmax_t max_bytes = UINTMAX_MAX);

// The last `max_bytes` bytes of a regular file (all of it when shorter), with the
// platform's line endings read back as line feeds; nullopt when it cannot be read. `whole` tells
// whether the file's start was reached. Nothing before the tail is read.
std::optional<std::string> read_text_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, bool& whole);

// Names of the entries of `dir` (only folders when asked), sorted by code point
// (byte order of UTF-8 names). A folder that cannot be listed, even partly, gives
// no names: an arbitrary subset would be worse than none.
std::vector<std::string> sorted_entries(const std::filesystem::path& dir, bool folders_only = false);

// Writes a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a crash never leaves half a file. False on any failure (nothing changed).
// Temporaries that an earlier, killed save of the same file left behind are removed.
bool replace_file(const std::filesystem::path& path, std::string_view content);

// replace_file for text: the content's line feeds become the platform's line ending.
bool replace_text_file(const std::filesystem::path& path, std::string_view text);

// Writes `bytes` unchanged as the file's whole new content (created when missing),
// or after its end when `append` is set. An empty error code on success.
std::error_code write_bytes(const std::filesystem::path& path, std::string_view bytes, bool append = false);

// At most `limit` bytes from the start of the file into `out`; a folder is an error.
std::error_code read_head(const std::filesystem::path& path, std::size_t limit, std::string& out);

// The platform's line ending in text files: "\r\n" on Windows, "\n" elsewhere.
std::string_view native_line_end();

// Text as a text file stores it: every line feed written as `line_end`, also one
// that already follows a carriage return.
std::string to_line_ends(std::string_view text, std::string_view line_end = native_line_end());

// A text file's bytes as text: every `line_end` read back as one line feed.
std::string from_line_ends(std::string_view stored, std::string_view line_end = native_line_end());

// The running program's own file, or nullopt when it cannot be found.
std::optional<std::filesystem::path> executable_path();

// The folder an installed program keeps the user's own files in, as the system names it:
// $XDG_DATA_HOME/quindle (by default ~/.local/share/quindle) on Linux, %LOCALAPPDATA%\Quindle
// on Windows. Not created here; nullopt when the user's home cannot be found.
std::optional<std::filesystem::path> user_data_dir();

// An advisory lock that programs sharing a base folder take around a read-modify-write
// of one of its files. It lives on a lock file beside the file (".<name>.lock", one leading
// dot), because a save replaces the file itself by renaming. Hold it for the file work
// only, never across a network wait or a question to the user. A lock that cannot be taken (a read-only
// folder) leaves held() false and the caller goes on unlocked: the write then fails anyway.
class FileLock {
 public:
  // Waits until no other process holds the lock of `path`.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
};

// The lock file FileLock uses for `path`.
std::filesystem::path lock_path_of(const std::filesystem::path& path);

// Removes the temporaries of `path` (".<name>.XXXXXX" beside it) older than `min_age`;
// a younger one may belong to a save that another process is making right now.
void remove_stale_temporaries(const std::filesystem::path& path,
                              std::filesystem::file_time_type::duration min_age = std::chrono::minutes(5));

}  // namespace quindle::fileio
