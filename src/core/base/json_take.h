// Parsing a message the caller hands over, one that may hold a text of tens of
// megabytes: the parser's own buffers would hold such a text three times over.
#pragma once

#include "core/base/json.h"

#include <optional>
#include <string>

namespace quindle::jsonutil {

// What parse() gives for `text`, built so that no long string is held twice: long
// strings are decoded outside the parser, the longest of them where it lies in
// `text`, whose buffer becomes that string's. `text` is left as it was when the
// result is nullopt, and unspecified otherwise.
std::optional<json> parse_taking(std::string& text);

}  // namespace quindle::jsonutil
