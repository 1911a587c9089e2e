// The console program's string table, keyed by language ("zh" or other -> "en").
#pragma once

#include "core/base/lang.h"
#include "core/base/records.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace quindle::cli {

// The text for a key in the language; a missing key gives the key itself.
std::string tr(Lang lang, std::string_view key);

// A failed turn in the words of the table.
std::string failure_text(Lang lang, const Failure& failure);

// The text with each "%s" / "%d" replaced by the next argument, in order.
std::string format(Lang lang, std::string_view key, std::initializer_list<std::string> args);

}  // namespace quindle::cli
