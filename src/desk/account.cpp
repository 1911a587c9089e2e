/*
 * Passes the desktop's configuration and sign-in calls on to the core config and auth layers,
 * always as the desk program, and flattens an AuthResult into a LoginOutcome.
 */
#include "desk/account.h"

#include "core/state/auth.h"
#include "core/state/config.h"

namespace quindle::desk {

std::string desk_base_dir() { return config::app_base_dir(); }

json load_desk_cfg(const std::string& base) { return config::load_cfg(base, config::Program::desk); }

void save_desk_cfg(const std::string& base, const json& cfg) { config::save_cfg(base, cfg); }

LoginOutcome account_login(const std::string& username, const std::string& password) {
  const auth::AuthResult result = auth::login(username, password);
  if (result.ok) return {true, result.session.to_json(), ""};
  // The session stays JSON null here; the code alone tells why.
  return {false, nullptr, std::string(auth::wire_word(result.error))};
}

}  // namespace quindle::desk
