// Images of tool results made ready for Tk's photo reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quindle::desk {

// A PNG (base64) with only the chunks Tk reads: Tk refuses a whole image over a bad
// checksum in a chunk it would skip anyway (server-everything's tiny image has one in
// its colour profile), where viewers just leave that chunk out. nullopt when the data
// is not base64 or not a PNG.
std::optional<std::string> png_for_tk(std::string_view base64);

}  // namespace quindle::desk
