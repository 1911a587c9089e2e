// File reads and writes for the system's own files and the tools. Files are always
// opened in binary mode; text files get the platform's line ending through
// to_line_ends/from_line_ends, the one place where line ends are converted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quindle::fileio {

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_all(const std::filesystem::path& path);

// Names of the entries of `dir` (only folders when asked), sorted by code point
// (byte order of UTF-8 names). A folder that cannot be listed, even partly, gives
// no names: an arbitrary subset would be worse than none.
std::vector<std::string> sorted_entries(const std::filesystem::path& dir, bool folders_only = false);

// Writes a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a crash never leaves half a file. False on any failure (nothing changed).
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

}  // namespace quindle::fileio
