// Whole-file reads and one-step file replacement for the files the system owns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quindle::fileio {

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_all(const std::filesystem::path& path);

// Writes a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a crash never leaves half a file. False on any failure (nothing changed).
bool replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quindle::fileio
