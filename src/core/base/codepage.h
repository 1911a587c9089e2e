// Strict conversions between UTF-8 and other encodings: a character or byte that
// has no place in the other encoding fails the whole conversion, nothing is
// silently replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quindle::codepage {

// UTF-8 text in `code_page` (a name ICU knows), or nullopt.
std::optional<std::string> encode(std::string_view utf8, const std::string& code_page);

// Bytes in `code_page` as UTF-8, or nullopt when they are not valid text in it.
std::optional<std::string> decode(std::string_view bytes, const std::string& code_page);

}  // namespace quindle::codepage
