// Protected storage for the session token and the cloud models' API keys, on the
// Secret Service (libsecret). Entries are keyed by the base directory, so two
// installations never see each other's secrets, and an API key is keyed by its
// entry's `id` and `base_url`, so it only ever goes back to the server it was
// given for.
//
// When no Secret Service can be reached, secrets are kept in this process's memory
// for the run instead: they are never written to a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quindle::secrets {

// Where one secret belongs.
struct Slot {
  enum class Kind { session_token, api_key, tool_server_secret };
  std::string base_dir;
  Kind kind = Kind::session_token;
  // tool_server_secret: the name written as ${secret:NAME} in mcp.json.
  // api_key only: the cloud entry's `id` and `base_url`, and how many earlier
  // entries share both, so look-alike entries each keep their own key.
  std::string entry_id;
  std::string base_url;
  int occurrence = 0;
};

Slot session_slot(const std::string& base_dir);
Slot api_key_slot(const std::string& base_dir, const std::string& entry_id,
                  const std::string& base_url, int occurrence);
Slot tool_server_secret_slot(const std::string& base_dir, const std::string& name);

// True when the Secret Service answered (the memory fallback was not needed).
bool store(const Slot& slot, const std::string& secret);
// The stored secret, or nullopt when there is none.
std::optional<std::string> lookup(const Slot& slot);
// Removes the secret from the Secret Service and from memory.
void clear(const Slot& slot);

// Removes every API key stored for `base_dir` whose slot is not among `keep`:
// the keys of cloud model entries that are gone from the configuration.
void clear_api_keys_except(const std::string& base_dir, const std::vector<Slot>& keep);

// Whether a session bus is there to ask; without one every call uses memory only.
bool service_reachable();

}  // namespace quindle::secrets
