/*
 * Supplies service addresses, each from an environment variable or else its build-time default.
 * Nothing is cached: each call reads the environment again.
 */
#include "core/base/settings.h"

#include <cstdlib>

namespace quindle::settings {
namespace {

// An empty variable counts as unset, so `VAR= program` cannot blank an address.
std::string _from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

}  // namespace

// Strips every trailing slash, so a path that begins with "/" can be appended without doubling it;
// "host//" becomes "host".
std::string auth_base() {
  std::string base = _from_env("QUINDLE_AUTH_BASE", QUINDLE_AUTH_BASE_DEFAULT);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string register_url() { return _from_env("QUINDLE_REGISTER_URL", QUINDLE_REGISTER_URL_DEFAULT); }

std::string website_url() { return _from_env("QUINDLE_WEBSITE_URL", QUINDLE_WEBSITE_URL_DEFAULT); }

std::string lumbra_host() { return _from_env("QUINDLE_LUMBRA_HOST", QUINDLE_LUMBRA_HOST_DEFAULT); }

}  // namespace quindle::settings
