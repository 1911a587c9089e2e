#include "desk/linkhost.h"

#include "core/base/text.h"

#include <algorithm>

namespace quindle::desk {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::to_lower(std::string(s.substr(0, prefix.size()))) == prefix;
}

// Lower case, without a final dot or a leading "www.".
std::string plain_host(std::string_view host) {
  std::string out = text::to_lower(std::string(host));
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.starts_with("www.")) out.erase(0, 4);
  return out;
}

// The host of an address: after the scheme and any "user@", up to the port or path.
std::string host_of(std::string_view address) {
  if (starts_with_nocase(address, "mailto:")) {
    address.remove_prefix(7);
    const auto at = address.rfind('@');
    return at == std::string_view::npos ? std::string() : plain_host(address.substr(at + 1, address.find('?') - at - 1));
  }
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  address = address.substr(0, address.find(':'));
  return plain_host(address);
}

// Text a reader takes for an address: one word with a dotted host in it, bare or
// after http:// or https://, or an e-mail address.
std::optional<std::string> address_host(std::string_view shown) {
  const std::string trimmed = text::trim(std::string(shown));
  std::string_view word = trimmed;
  if (word.empty() || word.find_first_of(" \t\n") != std::string_view::npos) return std::nullopt;
  const bool has_scheme = starts_with_nocase(word, "http://") || starts_with_nocase(word, "https://");
  if (!has_scheme && word.find("://") != std::string_view::npos) return std::nullopt;
  std::string host;
  if (!has_scheme && word.find('@') != std::string_view::npos && word.find('/') == std::string_view::npos) {
    host = plain_host(word.substr(word.rfind('@') + 1));
  } else {
    host = host_of(word);
  }
  // A dotted name whose last label holds a letter ("v1.2" is a version, not a host).
  const auto dot = host.rfind('.');
  if (dot == std::string::npos || dot == 0 || host.size() - dot < 3) return std::nullopt;
  const std::string_view top = std::string_view(host).substr(dot + 1);
  if (std::none_of(top.begin(), top.end(), [](char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; })) {
    return std::nullopt;
  }
  const bool host_chars = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
  });
  if (!host_chars) return std::nullopt;
  return host;
}

}  // namespace

std::optional<std::string> deceptive_link_host(std::string_view text, std::string_view href) {
  const std::optional<std::string> shown = address_host(text);
  if (!shown) return std::nullopt;
  const std::string target = host_of(href);
  if (target.empty() || target == *shown) return std::nullopt;
  return target;
}

}  // namespace quindle::desk
