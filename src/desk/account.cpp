#include "desk/account.h"

#include "core/auth.h"
#include "core/pathutil.h"

namespace quindle::desk {

std::string desk_base_dir() { return pathutil::app_base_dir(); }

json load_desk_cfg(const std::string& base) { return pathutil::load_cfg(base, pathutil::Program::desk); }

void save_desk_cfg(const std::string& base, const json& cfg) { pathutil::save_cfg(base, cfg); }

LoginOutcome account_login(const std::string& username, const std::string& password) {
  const auth::AuthResult result = auth::login(username, password);
  if (result.ok) return {true, result.session.to_json(), ""};
  return {false, nullptr, result.error};
}

}  // namespace quindle::desk
