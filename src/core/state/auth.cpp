/*
 * Signs a user in, or checks an earlier token, with one HTTP request each, and turns whatever
 * comes back into an AuthResult. login goes through post_json and resume builds its own GET, but
 * both end in _exchange, which hands back either parsed JSON or a failure word. The callers then
 * judge the body by its `ok` member and not by the HTTP status. Input that cannot succeed is
 * refused before a request is made. No state is kept between calls.
 */
#include "core/state/auth.h"

#include "core/platform/http.h"
#include "core/base/settings.h"
#include "core/base/text.h"

#include <optional>

namespace quindle::auth {
namespace {

// Trailing slashes are dropped from the base, so `path` must bring its own leading one; a base
// ending in "//" loses both.
std::string _url(const Endpoint& endpoint, std::string_view path) {
  std::string base = endpoint.base.empty() ? settings::auth_base() : endpoint.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// The body of the answer parsed as JSON, whatever the status; "net" when nothing
// usable came back (no answer, a body that is not UTF-8 JSON).
std::variant<json, std::string> _exchange(const http::Request& request) {
  const http::FetchResult result = http::fetch(request);
  // The word is returned as std::string to select that alternative of the variant: json can hold
  // text too, and callers recognise a failure by the alternative alone.
  if (result.outcome == http::Outcome::failed) return std::string(wire_word(Failure::net));
  auto body = jsonutil::parse(result.body);
  if (!body) return std::string(wire_word(Failure::net));
  return std::move(*body);
}

// `username` of the body's `user` object, when it has one.
std::optional<std::string> _user_name(const json& body) {
  // Having no name is no failure: login falls back to the name that was typed, resume to an empty
  // one.
  const json* user = jsonutil::get_member(body, "user");
  if (user == nullptr || !user->is_object()) return std::nullopt;
  const json* name = jsonutil::get_member(*user, "username");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

AuthResult _failure(Failure failure) { return {false, {}, failure}; }

// The failure a login answer names in its `error` member; any other word is bad.
Failure _from_wire(const std::string& word) {
  // Only these three words are taken from the service. A missing `error` reads as "", which is
  // also the word for Failure::none, but none is not in this list, so a refused login still comes
  // out as bad and not as a failure without a reason.
  for (const Failure failure : {Failure::frozen, Failure::banned, Failure::empty}) {
    if (word == wire_word(failure)) return failure;
  }
  return Failure::bad;
}

// A line break or other control byte in a header value would let the token add
// headers of its own; no token the service issues contains one.
bool _header_safe(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up pass; as signed values they would fall below 0x20 and be
  // refused.
  for (const unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// _from_wire compares the service's answers with these words, so changing one here also changes
// which answers login recognises.
std::string_view wire_word(Failure failure) {
  switch (failure) {
    case Failure::none: return "";
    case Failure::empty: return "empty";
    case Failure::bad: return "bad";
    case Failure::frozen: return "frozen";
    case Failure::banned: return "banned";
    case Failure::net: return "net";
  }
  return "";
}

// The token is included in plain; saving the configuration blanks `session.token` before the file
// is written, so the member names here must stay in step with that code and with from_json.
json SessionInfo::to_json() const {
  return {{"user", user}, {"token", token}, {"email", email}, {"email_bound", email_bound}};
}

SessionInfo SessionInfo::from_json(const json& object) {
  return {jsonutil::get_string(object, "user"), jsonutil::get_string(object, "token"),
          jsonutil::get_string(object, "email"), jsonutil::get_bool(object, "email_bound")};
}

// Strings are judged by length and not by meaning, so "false" and "0" count as set.
bool is_set(const json* member) {
  if (member == nullptr) return false;
  switch (member->type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return member->get<bool>();
    case json::value_t::number_integer:
      return member->get<long long>() != 0;
    case json::value_t::number_unsigned:
      return member->get<unsigned long long>() != 0;
    case json::value_t::number_float:
      return member->get<double>() != 0.0;
    case json::value_t::string:
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      // empty() looks inside arrays and objects but is false for a string, even "", hence the
      // separate test; without it an `ok` of "" would pass as success. The is_string() guard must
      // come first, as get_ref throws on another type.
      return !member->empty() && !(member->is_string() && member->get_ref<const std::string&>().empty());
    case json::value_t::discarded:
      return false;
  }
  return false;
}

std::variant<json, std::string> post_json(std::string_view path, const json& payload, const Endpoint& endpoint) {
  http::Request request;
  request.method = "POST";
  request.url = _url(endpoint, path);
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(UA)}};
  request.body = jsonutil::dump_ascii(payload);
  // The request takes seconds as a floating-point number: the default 12000 ms becomes 12.0, and
  // fractions of a second survive.
  request.timeout = std::chrono::duration<double>(endpoint.timeout).count();
  return _exchange(request);
}

AuthResult login(std::string_view username, std::string_view password, const Endpoint& endpoint) {
  const std::string name = text::trim(username);
  // The user name is trimmed before this test but the password is not, so a password of spaces is
  // still sent as typed.
  if (name.empty() || password.empty()) return _failure(Failure::empty);

  json payload = json::object();
  payload["username"] = name;
  payload["password"] = std::string(password);
  auto answer = post_json("/api/auth/login", payload, endpoint);
  if (std::holds_alternative<std::string>(answer)) return _failure(Failure::net);
  const json& body = std::get<json>(answer);
  // An answer that is valid JSON but no object, such as [], counts as a refusal and not as a
  // network failure.
  if (!body.is_object()) return _failure(Failure::bad);

  if (is_set(jsonutil::get_member(body, "ok"))) {
    SessionInfo session;
    // The service's own spelling of the name takes precedence over the typed one.
    session.user = _user_name(body).value_or(name);
    session.token = jsonutil::get_string(body, "token");
    session.email = jsonutil::get_string(body, "email");
    session.email_bound = is_set(jsonutil::get_member(body, "email_bound"));
    // The empty braces give Failure::none, which relies on none staying the first enumerator.
    return {true, std::move(session), {}};
  }
  return _failure(_from_wire(jsonutil::get_string(body, "error")));
}

AuthResult resume(std::string_view token, const Endpoint& endpoint) {
  if (token.empty()) return _failure(Failure::empty);
  // This must come before the header is built below, where the token is joined in unescaped.
  if (!_header_safe(token)) return _failure(Failure::bad);

  http::Request request;
  request.method = "GET";
  request.url = _url(endpoint, "/api/security/status");
  request.headers = {{"Authorization", "Bearer " + std::string(token)}, {"User-Agent", std::string(UA)}};
  request.timeout = std::chrono::duration<double>(endpoint.timeout).count();
  auto answer = _exchange(request);
  if (std::holds_alternative<std::string>(answer)) return _failure(Failure::net);
  const json& body = std::get<json>(answer);
  // The `error` member is not read here, so a frozen or banned account is reported as bad, unlike
  // in login.
  if (!body.is_object() || !is_set(jsonutil::get_member(body, "ok"))) return _failure(Failure::bad);

  SessionInfo session;
  session.user = _user_name(body).value_or("");
  // The session keeps the token that was passed in; a token in the answer would be ignored.
  session.token = std::string(token);
  session.email = jsonutil::get_string(body, "email");
  session.email_bound = is_set(jsonutil::get_member(body, "email"));
  return {true, std::move(session), {}};
}

}  // namespace quindle::auth
