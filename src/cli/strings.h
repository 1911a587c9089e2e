// The console program's string table, keyed by language ("zh" or other -> "en").
#pragma once

#include <string>
#include <string_view>

namespace quindle::cli {

// The text for a key in the language; a missing key gives the key itself.
std::string tr(std::string_view lang, std::string_view key);

}  // namespace quindle::cli
