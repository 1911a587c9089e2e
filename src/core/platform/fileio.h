// Whole-file reads and one-step file replacement for the files the system owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::fileio {

// The file's bytes, or nullopt when it cannot be read or holds more than `max_bytes`
// (a file of absurd size is refused before it is read).
std::optional<std::string> read_all(const std::filesystem::path& path, std::uintmax_t max_bytes = UINTMAX_MAX);

// Names of the entries of `dir` (only folders when asked), sorted by code point
// (byte order of UTF-8 names). A folder that cannot be listed, even partly, gives
// no names: an arbitrary subset would be worse than none.
std::vector<std::string> sorted_entries(const std::filesystem::path& dir, bool folders_only = false);

// Writes a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a crash never leaves half a file. False on any failure (nothing changed).
// Temporaries that an earlier, killed save of the same file left behind are removed.
bool replace_file(const std::filesystem::path& path, std::string_view content);

// Removes the temporaries of `path` (".<name>.XXXXXX" beside it) older than `min_age`;
// a younger one may belong to a save that another process is making right now.
void remove_stale_temporaries(const std::filesystem::path& path,
                              std::filesystem::file_time_type::duration min_age = std::chrono::minutes(5));

}  // namespace quindle::fileio
