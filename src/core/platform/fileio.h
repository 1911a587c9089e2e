// Whole-file reads and one-step file replacement for the files the system owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::fileio {

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_all(const std::filesystem::path& path);

// The last `max_bytes` bytes of a regular file (all of it when shorter), line endings
// as a text-mode read gives them; nullopt when it cannot be read. `whole` tells
// whether the file's start was reached. Nothing before the tail is read.
std::optional<std::string> read_text_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, bool& whole);

// Names of the entries of `dir` (only folders when asked), sorted by code point
// (byte order of UTF-8 names). A folder that cannot be listed, even partly, gives
// no names: an arbitrary subset would be worse than none.
std::vector<std::string> sorted_entries(const std::filesystem::path& dir, bool folders_only = false);

// Writes a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a crash never leaves half a file. False on any failure (nothing changed).
bool replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quindle::fileio
