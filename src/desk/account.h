// The desktop's links to the configuration file and the account service.
#pragma once

#include "core/base/json.h"

#include <functional>
#include <string>

namespace quindle::desk {

// The base directory (config::app_base_dir).
std::string desk_base_dir();

// The configuration record of `config.json` in `base`, or the desktop defaults.
json load_desk_cfg(const std::string& base);
// Writes the whole record back; failures are ignored.
void save_desk_cfg(const std::string& base, const json& cfg);

// Outcome of one sign-in: on success the session record (`user`, `token`, `email`,
// `email_bound`), otherwise a failure code (`empty`, `bad`, `frozen`, `banned`, `net`).
struct LoginOutcome {
  bool ok = false;
  json session;
  std::string code;
};
using LoginFn = std::function<LoginOutcome(const std::string& username, const std::string& password)>;

// Signs in with the account service; safe to call from any thread.
LoginOutcome account_login(const std::string& username, const std::string& password);

}  // namespace quindle::desk
