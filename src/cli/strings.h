// The console program's string table, keyed by language ("zh" or other -> "en").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quindle::cli {

// The text for a key in the language; a missing key gives the key itself.
std::string tr(std::string_view lang, std::string_view key);

// The text with each "%s" / "%d" replaced by the next argument, in order.
std::string format(std::string_view lang, std::string_view key, std::initializer_list<std::string> args);

}  // namespace quindle::cli
