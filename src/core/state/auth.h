// Client of the platform's account service: sign-in with user name and password,
// and the check whether an earlier token is still valid. Every call is one request;
// failures come back as short codes, never as exceptions or output.
#pragma once

#include "core/base/json.h"

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace quindle::auth {

// The User-Agent sent with every request.
inline constexpr std::string_view UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36 Harnel-Workbench/1.0";

// Bound on each network wait (connect, send, each read) of one request.
inline constexpr std::chrono::milliseconds TIMEOUT{12000};

// Why a sign-in failed. The interfaces pick their texts by it; the words the
// service sends and the console shows are at the edges (wire_word).
enum class Failure { none, empty, bad, frozen, banned, net };

// "empty", "bad", "frozen", "banned", "net"; empty for none.
std::string_view wire_word(Failure failure);

// The signed-in account.
struct SessionInfo {
  std::string user;
  std::string token;
  std::string email;
  bool email_bound = false;

  // The `session` member of the configuration: user, token, email, email_bound.
  json to_json() const;
  // Tolerant: members missing or of another type read as empty / false.
  static SessionInfo from_json(const json& object);

  bool operator==(const SessionInfo&) const = default;
};

// (true, session) or (false, why).
struct AuthResult {
  bool ok = false;
  SessionInfo session;
  Failure error = Failure::none;
};

// Where the service is and how long each wait may take. An empty base means the
// build setting (settings::auth_base()).
struct Endpoint {
  std::string base;
  std::chrono::milliseconds timeout = TIMEOUT;
};

// Signs in; fails with empty, bad, frozen, banned or net. Safe on any thread.
AuthResult login(std::string_view username, std::string_view password, const Endpoint& endpoint = {});

// Checks a saved or handed-over token; fails with empty, bad or net.
AuthResult resume(std::string_view token, const Endpoint& endpoint = {});

// One JSON POST to the service: the parsed body (whatever the HTTP status) or the
// code "net" when no parsable answer arrived.
std::variant<json, std::string> post_json(std::string_view path, const json& payload, const Endpoint& endpoint = {});

// Whether a JSON member counts as set: present and not false, null, zero, "", [] or {}.
bool is_set(const json* member);

}  // namespace quindle::auth
