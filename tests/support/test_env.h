// Test helpers whose POSIX and Windows forms differ: environment changes and fresh
// temporary folders.
#pragma once

#include <filesystem>
#include <string_view>

namespace quindle::testing {

// Sets (or, with nullptr, removes) a variable of this process's environment.
void set_env(const char* name, const char* value);

// A new, empty folder under the system's temporary folder, its name starting with
// `prefix`; empty when none could be made.
std::filesystem::path make_temp_dir(std::string_view prefix);

}  // namespace quindle::testing
