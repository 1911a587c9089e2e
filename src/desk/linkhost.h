// A link whose text reads as one address while it leads to another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quindle::desk {

// The host of `href` when the link's `text` looks like an address (with or without
// http:// or https://, or an e-mail address) naming another host; nullopt otherwise.
// "www." is no difference; a user name before "@" in the target does not hide its host.
std::optional<std::string> deceptive_link_host(std::string_view text, std::string_view href);

}  // namespace quindle::desk
