// The stand-in account service's user store: salted password hashes (never plain
// passwords), account states, and the tokens it hands out.
#pragma once

#include "core/base/json.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quindle::devplatform {

struct Account {
  std::string username;
  std::string salt;     // hex
  std::string sha256;   // hex of SHA-256(salt bytes + password)
  std::string email;    // empty: none bound
  std::string status = "active";  // "active", "frozen" or "banned"

  json to_json() const;
};

// A new account record for `password` with a fresh random salt.
Account make_account(const std::string& username, const std::string& password, const std::string& email,
                     const std::string& status);

// Users from a file {"users": [Account...]}; nullopt with a reason in `error`.
std::optional<std::vector<Account>> read_users(const std::string& path, std::string& error);

// "demo" (e-mail bound), "nomail" (none bound), "icy" (frozen), "outlaw" (banned).
std::vector<Account> demo_users(const std::string& password);

class AccountStore {
 public:
  explicit AccountStore(std::vector<Account> users);

  enum class Verdict { ok, unknown, frozen, banned };
  // Checks the password in constant time per user; on ok, issues a token.
  Verdict sign_in(const std::string& username, const std::string& password, Account& account, std::string& token);
  // The account a token was issued for.
  std::optional<Account> holder(const std::string& token) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Account> users_;
  std::map<std::string, std::string> tokens_;  // token -> username
};

// Lower-case hex of `count` random bytes.
std::string random_hex(std::size_t count);

}  // namespace quindle::devplatform
