#include "core/platform/secrets.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace quindle::secrets {
namespace {

const SecretSchema& _schema() {
  static const SecretSchema schema = {
      "com.harnel.Quindle.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"base_dir", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"base_url", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"occurrence", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

using Attributes = std::map<std::string, std::string>;

Attributes _attributes(const Slot& slot) {
  if (slot.kind == Slot::Kind::session_token) {
    return {{"base_dir", slot.base_dir}, {"kind", "session_token"}};
  }
  return {{"base_dir", slot.base_dir},
          {"kind", "api_key"},
          {"entry_id", slot.entry_id},
          {"base_url", slot.base_url},
          {"occurrence", std::to_string(slot.occurrence)}};
}

std::string _label(const Slot& slot) {
  if (slot.kind == Slot::Kind::session_token) return "Quindle session token (" + slot.base_dir + ")";
  return "Quindle API key for " + slot.entry_id + " (" + slot.base_dir + ")";
}

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableDeleter>;

// The table borrows the strings of `attributes`, which must outlive it.
HashTable _table(const Attributes& attributes) {
  HashTable table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return table;
}

// Secrets the Secret Service would not take, for the rest of the run.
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

bool _service_store(const Slot& slot, const Attributes& attributes, const std::string& secret) {
  // The Secret Service carries passwords as text; anything else stays in memory.
  if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) return false;
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  const gboolean ok = secret_password_storev_sync(&_schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                                  _label(slot).c_str(), secret.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return ok != FALSE;
}

}  // namespace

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

bool service_reachable() {
  // Without a bus address GLib would try to autolaunch a bus through X11; only an
  // explicit address or the per-user socket count as reachable.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat info {};
  const std::string socket_path = std::string(runtime) + "/bus";
  return ::stat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool store(const Slot& slot, const std::string& secret) {
  const Attributes attributes = _attributes(slot);
  if (service_reachable() && _service_store(slot, attributes, secret)) {
    _forget(attributes);
    return true;
  }
  _remember(attributes, secret);
  return false;
}

std::optional<std::string> lookup(const Slot& slot) {
  const Attributes attributes = _attributes(slot);
  {
    // A secret the service refused this run is newer than anything the service holds.
    std::lock_guard lock(_memory().mutex);
    const auto found = _memory().entries.find(attributes);
    if (found != _memory().entries.end()) return found->second;
  }
  if (!service_reachable()) return std::nullopt;
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  gchar* password = secret_password_lookupv_sync(&_schema(), table.get(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (password == nullptr) return std::nullopt;
  std::string result(password);
  secret_password_free(password);
  return result;
}

void clear(const Slot& slot) {
  const Attributes attributes = _attributes(slot);
  _forget(attributes);
  if (!service_reachable()) return;
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  secret_password_clearv_sync(&_schema(), table.get(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
}

}  // namespace quindle::secrets
