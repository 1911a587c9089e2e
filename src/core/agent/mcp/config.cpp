/*
 * Reads the tool servers from mcp.json, checks them one by one and fills stored secrets into their
 * values. load_config passes the file's text to parse_config, where an entry that read_server
 * turns down is left out with a line in `problems`, so one bad entry does not cost the others.
 * Placeholders such as ${secret:NAME} stay in the returned configuration as written, until
 * resolve_secrets is called on a set of values. write_disabled instead edits the file itself and
 * answers with an error text, empty on success.
 */
#include "core/agent/mcp/config.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/platform/fileio.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

namespace quindle::mcp {

namespace {

// A member outside this set rejects its entry, so a misspelt name is reported and not silently
// ignored. A new member that read_server reads has to be added here as well.
const std::set<std::string, std::less<>> kKnownMembers = {
    "command", "args", "env", "cwd", "url", "headers", "type",
    "disabled", "approve", "allowed_tools", "timeout_s",
};

constexpr std::string_view kSecretOpen = "${secret:";

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A value that is probably a credential written in the clear.
bool looks_like_credential(std::string_view name, std::string_view value) {
  // One placeholder anywhere is enough to pass, so "Bearer ${secret:NAME}" gives no warning.
  if (value.empty() || value.find(kSecretOpen) != std::string_view::npos) return false;
  const std::string upper = [&] {
    std::string u(name);
    // toupper is undefined for negative values, hence the unsigned char.
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return u;
  }();
  // Goes by the name, in any case: api_key and X-Auth-Token match by a part, Authorization as a
  // whole. A chance match such as KEYBOARD costs no more than a warning, as the server is still
  // used.
  return upper == "AUTHORIZATION" || upper.find("TOKEN") != std::string::npos ||
         upper.find("KEY") != std::string::npos || upper.find("SECRET") != std::string::npos;
}

// Reads a {"NAME": "value"} object; false with `error` for anything else.
bool read_named_values(const json& value, std::string_view member, NamedValues& out, std::string& error) {
  if (!value.is_object()) {
    error = in_quotes(member) + " must be an object of texts";
    return false;
  }
  for (const auto& [name, item] : value.items()) {
    if (!item.is_string()) {
      error = in_quotes(member) + " member " + in_quotes(name) + " must be a text";
      return false;
    }
    // Values before a faulty one have been added by then; read_server fails in that case and its
    // caller drops the whole server.
    out.emplace_back(name, item.get<std::string>());
  }
  return true;
}

bool read_texts(const json& value, std::string_view member, std::vector<std::string>& out, std::string& error) {
  // The whole list is checked before anything is copied, so `out` is left alone on failure. An
  // empty list passes.
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); })) {
    error = in_quotes(member) + " must be a list of texts";
    return false;
  }
  for (const auto& item : value) out.push_back(item.get<std::string>());
  return true;
}

// One server entry; false with `error` when it cannot be used.
bool read_server(const std::string& name, const json& entry, ServerConfig& server, std::string& error) {
  if (!entry.is_object()) {
    error = "must be an object";
    return false;
  }
  for (const auto& [member, value] : entry.items()) {
    if (!kKnownMembers.contains(member)) {
      error = "unknown member " + in_quotes(member);
      return false;
    }
  }
  server.name = name;
  // A missing member succeeds and leaves `out` at its default; a value of the wrong type is what
  // fails.
  const auto text_member = [&](const char* key, std::string& out) {
    const json* value = jsonutil::get_member(entry, key);
    if (!value) return true;
    if (!value->is_string()) {
      error = in_quotes(key) + " must be a text";
      return false;
    }
    out = value->get<std::string>();
    return true;
  };
  // Stays in force when the entry has no "approve", so asking is the default.
  std::string approve = "ask";
  if (!text_member("command", server.command) || !text_member("cwd", server.cwd) ||
      !text_member("url", server.url) || !text_member("approve", approve)) {
    return false;
  }
  if (const json* v = jsonutil::get_member(entry, "args"); v && !read_texts(*v, "args", server.args, error)) return false;
  if (const json* v = jsonutil::get_member(entry, "allowed_tools");
      v && !read_texts(*v, "allowed_tools", server.allowed_tools, error)) {
    return false;
  }
  if (const json* v = jsonutil::get_member(entry, "env"); v && !read_named_values(*v, "env", server.env, error)) {
    return false;
  }
  if (const json* v = jsonutil::get_member(entry, "headers");
      v && !read_named_values(*v, "headers", server.headers, error)) {
    return false;
  }
  if (const json* v = jsonutil::get_member(entry, "disabled")) {
    if (!v->is_boolean()) {
      error = "\"disabled\" must be true or false";
      return false;
    }
    server.disabled = v->get<bool>();
  }
  // The words must match exactly: "Always" leaves the server out instead of choosing a mode for
  // it.
  if (approve != "ask" && approve != "always") {
    error = "\"approve\" must be \"ask\" or \"always\"";
    return false;
  }
  server.approve_always = approve == "always";
  if (const json* v = jsonutil::get_member(entry, "timeout_s")) {
    // Fractions such as 0.5 pass, zero and negative values do not. The negated comparison also
    // turns down a NaN, which x <= 0 would let through.
    if (!v->is_number() || !(v->get<double>() > 0) || !std::isfinite(v->get<double>())) {
      error = "\"timeout_s\" must be a positive number of seconds";
      return false;
    }
    server.timeout_s = v->get<double>();
  }
  // Equal means both are empty or both are filled, and exactly one must be given. An empty text
  // counts as not given.
  if (server.command.empty() == server.url.empty()) {
    error = server.command.empty() ? "has neither \"command\" nor \"url\"" : "has both \"command\" and \"url\"";
    return false;
  }
  if (!server.url.empty() && server.url.rfind("http://", 0) != 0 && server.url.rfind("https://", 0) != 0) {
    error = "\"url\" must start with http:// or https://";
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path config_path(const std::filesystem::path& base_dir) { return base_dir / "mcp.json"; }

// Always returns a Config: what could not be used becomes a line in `problems`, and `servers`
// holds the entries that passed.
Config parse_config(std::string_view text, std::string_view file_label) {
  Config config;
  const std::string file(file_label);
  const auto parsed = jsonutil::parse(text);
  if (!parsed) {
    config.problems.push_back(file + ": not valid JSON; no tool servers were started");
    return config;
  }
  if (!parsed->is_object()) {
    config.problems.push_back(file + ": must hold an object with \"mcpServers\"");
    return config;
  }
  for (const auto& [member, value] : parsed->items()) {
    // At the top level an unknown member is reported and the rest is still read, unlike inside a
    // server entry.
    if (member != "mcpServers") config.problems.push_back(file + ": unknown member " + in_quotes(member) + " ignored");
  }
  const json* servers = jsonutil::get_member(*parsed, "mcpServers");
  if (!servers) return config;
  if (!servers->is_object()) {
    config.problems.push_back(file + ": \"mcpServers\" must be an object of servers");
    return config;
  }
  // Collected over all accepted servers to give a single warning. It lists places such as
  // docs/API_KEY, mail/Authorization and leaves out the values, so that the warning does not
  // repeat a credential.
  std::vector<std::string> in_clear;
  for (const auto& [name, entry] : servers->items()) {
    // A fresh one for each entry, as a failed read_server leaves it partly filled.
    ServerConfig server;
    std::string error;
    if (name.empty()) {
      config.problems.push_back(file + ": a server without a name was left out");
      continue;
    }
    if (!read_server(name, entry, server, error)) {
      config.problems.push_back(file + ": server " + in_quotes(name) + " " + error + "; it was left out");
      continue;
    }
    // Pointers, so the two lists are walked without being copied.
    for (const auto* values : {&server.headers, &server.env}) {
      for (const auto& [key, value] : *values) {
        if (looks_like_credential(key, value)) in_clear.push_back(name + "/" + key);
      }
    }
    config.servers.push_back(std::move(server));
  }
  if (!in_clear.empty()) {
    std::string places;
    for (const auto& place : in_clear) places += (places.empty() ? "" : ", ") + place;
    config.warnings.push_back(file + ": credentials written in the clear (" + places +
                              "); store them with /mcp secret NAME and write ${secret:NAME} instead");
  }
  return config;
}

Config load_config(const std::filesystem::path& base_dir) {
  const auto path = config_path(base_dir);
  std::error_code ec;
  // No file simply means no tool servers and is not a problem to report. With the error code,
  // exists does not throw, and a failed check counts as no file.
  if (!std::filesystem::exists(path, ec)) return {};
  const std::string label = text::from_path(path);
  const auto content = fileio::read_all(path, jsonutil::MAX_FILE_BYTES);
  if (!content) {
    Config config;
    config.problems.push_back(label + ": cannot be read (or is larger than 16 MiB); no tool servers were started");
    return config;
  }
  return parse_config(*content, label);
}

// Edits the parsed JSON and not a ServerConfig, so entries and members that parse_config would
// leave out or ignore stay in the file. The text is written anew, so its layout may change.
std::string write_disabled(const std::filesystem::path& base_dir, const std::string& server, bool disabled) {
  const auto path = config_path(base_dir);
  const std::string label = text::from_path(path);
  const auto content = fileio::read_all(path, jsonutil::MAX_FILE_BYTES);
  // A file that cannot be read and one that is not JSON both end up empty here and share one
  // message.
  auto parsed = content ? jsonutil::parse(*content) : std::nullopt;
  if (!parsed || !parsed->is_object()) return label + ": cannot be read as a JSON object; nothing was changed";
  // contains comes first, because [] on a json that is not const would add a missing member. The
  // same holds for the server name below.
  json* servers = parsed->contains("mcpServers") ? &(*parsed)["mcpServers"] : nullptr;
  if (!servers || !servers->is_object() || !servers->contains(server) || !(*servers)[server].is_object()) {
    return label + ": no server " + in_quotes(server) + "; nothing was changed";
  }
  json& entry = (*servers)[server];
  if (disabled) {
    entry["disabled"] = true;
  } else {
    // Removed and not set to false, which leaves the entry as if it had never been disabled.
    entry.erase("disabled");
  }
  if (!fileio::replace_text_file(path, jsonutil::dump_file(*parsed) + "\n")) return label + ": cannot be written";
  return {};
}

// Allows 1 to 128 characters. Neither "}" nor "$" is among them, so the first "}" after a
// placeholder's start is its end.
bool valid_secret_name(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

// A value is replaced once all its placeholders are found. On failure the entries before the
// faulty one already hold their secrets, so a caller should not go on with a half-resolved list.
bool resolve_secrets(NamedValues& values, const SecretLookup& lookup, std::string& error) {
  for (auto& [key, value] : values) {
    std::string resolved;
    std::size_t pos = 0;
    // Copies plain text and secrets in turn. In "Bearer ${secret:T1}!" open is 7 and close 18; the
    // name is the two characters from 16, "Bearer " and the secret are appended, and pos becomes
    // 19 for the "!".
    for (;;) {
      const std::size_t open = value.find(kSecretOpen, pos);
      if (open == std::string::npos) break;
      const std::size_t close = value.find('}', open);
      // A placeholder without its "}" is no error and stays in the value as plain text.
      if (close == std::string::npos) break;
      const std::string name = value.substr(open + kSecretOpen.size(), close - open - kSecretOpen.size());
      if (!valid_secret_name(name)) {
        error = key + ": " + in_quotes(name) + " is not a valid secret name";
        return false;
      }
      // An empty lookup function counts as a secret that is not stored.
      const auto secret = lookup ? lookup(name) : std::nullopt;
      if (!secret) {
        error = "secret " + name + " is not stored; set it with /mcp secret " + name;
        return false;
      }
      resolved.append(value, pos, open - pos);
      // The search goes on in `value` and not in the resolved text, so a secret that itself
      // contains a placeholder is not expanded again.
      resolved += *secret;
      pos = close + 1;
    }
    // pos is still 0 when nothing was replaced, and the value then stays as it is. Otherwise the
    // rest after the last placeholder is added before the value is overwritten.
    if (pos > 0) {
      resolved.append(value, pos, std::string::npos);
      value = std::move(resolved);
    }
  }
  return true;
}

}  // namespace quindle::mcp
