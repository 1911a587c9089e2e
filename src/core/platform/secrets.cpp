/*
 * Keeps secrets in the Secret Service, with a mutex-guarded map in this process as the fallback.
 * Each slot is first turned into an attribute map, which is the key in both places. Storing tries
 * the service first and falls back to memory, while lookup asks memory first; the clearing
 * functions go through both. The mutex is held only around map access, not during service calls.
 */
#include "core/platform/secrets.h"

#include "core/platform/secrets_service.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quindle::secrets {
namespace {

// Secrets the store would not take, for the rest of the run.
struct MemoryStore {
  std::mutex mutex;
  std::map<Attributes, std::string> entries;
};

MemoryStore& _memory() {
  static MemoryStore store;
  return store;
}

void _forget(const Attributes& attributes) {
  std::lock_guard lock(_memory().mutex);
  _memory().entries.erase(attributes);
}

void _remember(const Attributes& attributes, const std::string& secret) {
  std::lock_guard lock(_memory().mutex);
  _memory().entries[attributes] = secret;
}

}  // namespace

// These names and values are the stored key: changing one leaves secrets already in the service
// unreachable by lookup.
Attributes attributes_of(const Slot& slot) {
  if (slot.kind == Slot::Kind::session_token) {
    return {{"base_dir", slot.base_dir}, {"kind", "session_token"}};
  }
  if (slot.kind == Slot::Kind::tool_server_secret) {
    return {{"base_dir", slot.base_dir}, {"kind", "mcp_secret"}, {"entry_id", slot.entry_id}};
  }
  // Two entries with the same id and URL differ only in occurrence, "0" against "1".
  return {{"base_dir", slot.base_dir},
          {"kind", "api_key"},
          {"entry_id", slot.entry_id},
          {"base_url", slot.base_url},
          {"occurrence", std::to_string(slot.occurrence)}};
}

std::string label_of(const Slot& slot) {
  if (slot.kind == Slot::Kind::session_token) return "Quindle session token (" + slot.base_dir + ")";
  if (slot.kind == Slot::Kind::tool_server_secret) {
    return "Quindle tool server secret " + slot.entry_id + " (" + slot.base_dir + ")";
  }
  return "Quindle API key for " + slot.entry_id + " (" + slot.base_dir + ")";
}

Slot session_slot(const std::string& base_dir) {
  Slot slot;
  slot.base_dir = base_dir;
  slot.kind = Slot::Kind::session_token;
  return slot;
}

Slot api_key_slot(const std::string& base_dir, const std::string& entry_id, const std::string& base_url,
                  int occurrence) {
  Slot slot;
  slot.base_dir = base_dir;
  slot.kind = Slot::Kind::api_key;
  slot.entry_id = entry_id;
  slot.base_url = base_url;
  slot.occurrence = occurrence;
  return slot;
}

Slot tool_server_secret_slot(const std::string& base_dir, const std::string& name) {
  Slot slot;
  slot.base_dir = base_dir;
  slot.kind = Slot::Kind::tool_server_secret;
  slot.entry_id = name;
  return slot;
}

bool store(const Slot& slot, const std::string& secret) {
  const Attributes attributes = attributes_of(slot);
  if (service_reachable() && service_store(slot, attributes, secret)) {
    // Lookup prefers memory, so an older fallback copy must go: if "a" was refused earlier and "b"
    // is accepted now, lookup would still return "a".
    _forget(attributes);
    return true;
  }
  _remember(attributes, secret);
  return false;
}

std::optional<std::string> lookup(const Slot& slot) {
  const Attributes attributes = attributes_of(slot);
  {
    // A secret the service refused this run is newer than anything the service holds.
    std::lock_guard lock(_memory().mutex);
    const auto found = _memory().entries.find(attributes);
    // The result is copied before the lock is released, so a concurrent erase cannot invalidate
    // it.
    if (found != _memory().entries.end()) return found->second;
  }
  if (!service_reachable()) return std::nullopt;
  return service_lookup(attributes);
}

void clear(const Slot& slot) {
  const Attributes attributes = attributes_of(slot);
  _forget(attributes);
  if (!service_reachable()) return;
  service_clear(attributes);
}

void clear_api_keys_except(const std::string& base_dir, const std::vector<Slot>& keep) {
  std::vector<Attributes> kept;
  for (const Slot& slot : keep) kept.push_back(attributes_of(slot));
  // Whole maps are compared, so a key whose entry kept its id but changed its base_url counts as
  // gone. With an empty keep list, every API key of this base_dir goes.
  const auto is_kept = [&kept](const Attributes& attributes) {
    return std::find(kept.begin(), kept.end(), attributes) != kept.end();
  };
  const Attributes wanted = {{"base_dir", base_dir}, {"kind", "api_key"}};
  {
    std::lock_guard lock(_memory().mutex);
    std::erase_if(_memory().entries, [&](const auto& entry) {
      const Attributes& attributes = entry.first;
      // at() throws on a missing name; attributes_of puts base_dir and kind in every map, so it
      // finds both here.
      return attributes.at("base_dir") == base_dir && attributes.at("kind") == "api_key" && !is_kept(attributes);
    });
  }
  if (!service_reachable()) return;
  for (const Attributes& attributes : service_search(wanted)) {
    if (!is_kept(attributes)) service_clear(attributes);
  }
}

}  // namespace quindle::secrets
