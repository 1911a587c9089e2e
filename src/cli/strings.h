// The console program's string table, keyed by language ("zh" or other -> "en").
#pragma once

#include "core/base/lang.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace quindle::cli {

// The text for a key in the language; a missing key gives the key itself.
std::string tr(Lang lang, std::string_view key);

// The text with each "%s" / "%d" replaced by the next argument, in order.
std::string format(Lang lang, std::string_view key, std::initializer_list<std::string> args);

}  // namespace quindle::cli
