// The tool servers a user configured, from `mcp.json` in the base directory, in the
// form server READMEs give it ({"mcpServers": {"<name>": {...}}}) plus our own members
// (disabled, approve, allowed_tools, timeout_s).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle::mcp {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct ServerConfig {
  std::string name;
  // stdio servers: the program, its arguments, extra environment, working folder.
  std::string command;
  std::vector<std::string> args;
  NamedValues env;
  std::string cwd;
  // HTTP servers: the endpoint and extra request headers.
  std::string url;
  NamedValues headers;

  bool disabled = false;
  // "approve": "always": the user trusts every tool of this server.
  bool approve_always = false;
  // Tools that never ask.
  std::vector<std::string> allowed_tools;
  // Per call; progress from the server starts it again.
  double timeout_s = 60.0;

  bool is_http() const { return !url.empty(); }
};

struct Config {
  std::vector<ServerConfig> servers;  // in file order, faulty ones left out
  // One line per fault, each naming the file: a malformed file, an unknown member,
  // a server with neither `command` nor `url`...
  std::vector<std::string> problems;
  // Credentials written in the clear (one line for the whole file, or none).
  std::vector<std::string> warnings;
};

// The file's place in a base directory.
std::filesystem::path config_path(const std::filesystem::path& base_dir);

// Reads `mcp.json`; a missing file means no servers and no problems.
Config load_config(const std::filesystem::path& base_dir);
// The same for text already read; `file_label` names the file in messages.
Config parse_config(std::string_view text, std::string_view file_label);

// Writes `"disabled": true` into one server's entry of mcp.json, or takes the member
// out when enabling; every other part of the file stays as it was. Returns what went
// wrong (naming the file), or an empty text.
std::string write_disabled(const std::filesystem::path& base_dir, const std::string& server, bool disabled);

// Looks up a stored secret by name; nullopt when there is none.
using SecretLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Fills in every `${secret:NAME}` of a header or environment value. False with
// `error` set ("secret GITHUB_TOKEN is not stored; set it with /mcp secret
// GITHUB_TOKEN") when one is missing. The error never holds a secret.
bool resolve_secrets(NamedValues& values, const SecretLookup& lookup, std::string& error);

// Names a secret may have: letters, digits, '_', '-', '.'.
bool valid_secret_name(std::string_view name);

}  // namespace quindle::mcp
