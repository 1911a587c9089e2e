/*
 * Turns passwords into salted SHA-256 records, reads or builds lists of them, and answers sign-ins
 * and token lookups. The user list is fixed when the store is constructed; sign_in then adds
 * tokens, which holder maps back to an account. Both lock the same mutex, since server handlers
 * can call them from several threads.
 */
#include "accounts.h"

#include "core/platform/fileio.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace quindle::devplatform {
namespace {

std::string _hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

// Digits must come in pairs, so "abc" fails. Empty text passes, which lets read_users accept an
// entry without a salt.
bool _is_hex(const std::string& text) {
  return text.size() % 2 == 0 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Expects text that _is_hex accepts: std::stoi throws on a pair with no leading hex digit. "7a"
// becomes the one byte 0x7A.
std::string _unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The salt goes in as raw bytes, not as its hex digits, and before the password; a users file made
// elsewhere has to follow the same order to match.
std::string _hash(const std::string& salt_hex, const std::string& password) {
  const std::string input = _unhex(salt_hex) + password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return _hex(digest, size);
}

}  // namespace

std::string random_hex(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return _hex(reinterpret_cast<const unsigned char*>(bytes.data()), count);
}

json Account::to_json() const {
  return {{"username", username}, {"salt", salt}, {"sha256", sha256}, {"email", email}, {"status", status}};
}

Account make_account(const std::string& username, const std::string& password, const std::string& email,
                     const std::string& status) {
  // 16 random bytes give a salt of 32 hex digits. It has to be in place before the hash is
  // computed from it.
  Account account{username, random_hex(16), "", email, status};
  account.sha256 = _hash(account.salt, password);
  return account;
}

std::optional<std::vector<Account>> read_users(const std::string& path, std::string& error) {
  const auto text = fileio::read_all(path);
  if (!text) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  const auto parsed = jsonutil::parse(*text);
  const json* users = parsed ? jsonutil::get_member(*parsed, "users") : nullptr;
  if (users == nullptr || !users->is_array()) {
    error = path + ": expected {\"users\": [...]}";
    return std::nullopt;
  }
  std::vector<Account> accounts;
  for (const json& entry : *users) {
    Account account{jsonutil::get_string(entry, "username"), jsonutil::get_string(entry, "salt"),
                    jsonutil::get_string(entry, "sha256"), jsonutil::get_string(entry, "email"),
                    jsonutil::get_string(entry, "status", "active")};
    // One bad entry rejects the whole file, so the server never starts with part of its users. A
    // missing status has already become "active" above.
    if (account.username.empty() || account.sha256.size() != 64 || !_is_hex(account.sha256) ||
        !_is_hex(account.salt)) {
      error = path + ": every user needs \"username\", a hex \"salt\" and a 64-digit hex \"sha256\"";
      return std::nullopt;
    }
    accounts.push_back(std::move(account));
  }
  return accounts;
}

std::vector<Account> demo_users(const std::string& password) {
  return {make_account("demo", password, "demo@example.org", "active"),
          make_account("nomail", password, "", "active"),
          make_account("icy", password, "icy@example.org", "frozen"),
          make_account("outlaw", password, "", "banned")};
}

AccountStore::AccountStore(std::vector<Account> users) : users_(std::move(users)) {}

AccountStore::Verdict AccountStore::sign_in(const std::string& username, const std::string& password,
                                            Account& account, std::string& token) {
  std::lock_guard lock(mutex_);
  for (const Account& candidate : users_) {
    if (candidate.username != username) continue;
    const std::string hash = _hash(candidate.salt, password);
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both buffers.
    // Its running time does not depend on where they differ.
    if (hash.size() != candidate.sha256.size() ||
        CRYPTO_memcmp(hash.data(), candidate.sha256.data(), hash.size()) != 0) {
      return Verdict::unknown;
    }
    // The state is looked at only after the password matched, so a wrong password gives unknown
    // for a frozen or banned account too.
    if (candidate.status == "frozen") return Verdict::frozen;
    if (candidate.status == "banned") return Verdict::banned;
    account = candidate;
    // 24 random bytes, so 48 hex digits. Earlier tokens of the same user stay valid, as entries
    // are only added.
    token = random_hex(24);
    tokens_[token] = candidate.username;
    return Verdict::ok;
  }
  return Verdict::unknown;
}

std::optional<Account> AccountStore::holder(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(token);
  if (found == tokens_.end()) return std::nullopt;
  for (const Account& account : users_) {
    // Hands back a copy, so the caller can use it after the lock is gone.
    if (account.username == found->second) return account;
  }
  return std::nullopt;
}

}  // namespace quindle::devplatform
