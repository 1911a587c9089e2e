// The local tools a model may use in agent mode, and the two checks the consent
// guard rests on. Every tool returns one result text for the model to read back
// ("ERR: " for a failure); none throws, prints or asks the user anything.
#pragma once

#include "core/base/records.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quindle::tools {

inline constexpr std::chrono::milliseconds COMMAND_TIME_LIMIT{std::chrono::seconds(180)};
inline constexpr std::size_t READ_LIMIT = 20000;  // code points handed back by read_file

// The text matched by the first destructive-command pattern that matches anywhere
// in the command, or nullopt.
std::optional<std::string> looks_destructive(std::string_view command);

// True when something exists at the path (made absolute) and its size is above zero.
bool file_exists_nonempty(const std::string& path);

// Runs a command line through the system shell: "[OK] output", "[FAIL(rc=N)] output",
// or an "ERR: " text when it cannot start or runs out of time. `stop`, when set,
// ends the command as its time limit would.
std::string run_cmd(const std::string& command, std::chrono::milliseconds time_limit = COMMAND_TIME_LIMIT,
                    const StopSignal* stop = nullptr);

// Runs a PowerShell script (powershell, else pwsh, from PATH) with the same result forms.
std::string run_powershell(const std::string& script, std::chrono::milliseconds time_limit = COMMAND_TIME_LIMIT,
                           const StopSignal* stop = nullptr);

// Writes content as UTF-8, creating missing folders: "WROTE <absolute path> (<n> bytes)".
std::string write_file(const std::string& path, const std::string& content);

// The first READ_LIMIT code points of a UTF-8 file, line ends normalised.
std::string read_file(const std::string& path);

// Entry names sorted by code point, one a line; "(empty)" for an empty folder.
std::string list_dir(const std::string& path = ".");

// The path made absolute against the working directory and normalised; this is
// the path write_file writes and the consent question names.
std::filesystem::path absolute_path(const std::string& path);

// Command output as text: the platform's console encoding with U+FFFD for bytes that
// do not decode, and "\r\n" / lone "\r" turned into "\n".
std::string decode_output(std::string bytes);
// The Windows console encoding, used there by decode_output.
std::string decode_gbk(std::string_view bytes);

}  // namespace quindle::tools
