#include "core/platform/secrets.h"

#include "core/platform/secrets_service.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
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

}  // namespace

bool service_store(const Slot& slot, const Attributes& attributes, const std::string& secret) {
  // The Secret Service carries passwords as text; anything else stays in memory.
  if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) return false;
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  const gboolean ok = secret_password_storev_sync(&_schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                                  label_of(slot).c_str(), secret.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return ok != FALSE;
}

std::optional<std::string> service_lookup(const Attributes& attributes) {
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  gchar* password = secret_password_lookupv_sync(&_schema(), table.get(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (password == nullptr) return std::nullopt;
  std::string result(password);
  secret_password_free(password);
  return result;
}

void service_clear(const Attributes& attributes) {
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  secret_password_clearv_sync(&_schema(), table.get(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
}

std::vector<Attributes> service_search(const Attributes& wanted) {
  std::vector<Attributes> entries;
  const HashTable query = _table(wanted);
  GError* error = nullptr;
  GList* items = secret_password_searchv_sync(&_schema(), query.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  for (GList* item = items; item != nullptr; item = item->next) {
    GHashTable* found = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data));
    if (found == nullptr) continue;
    Attributes attributes;
    GHashTableIter iter;
    gpointer name = nullptr, value = nullptr;
    g_hash_table_iter_init(&iter, found);
    while (g_hash_table_iter_next(&iter, &name, &value)) {
      // libsecret adds attributes of its own (xdg:schema); ours are the slot's.
      const std::string key = static_cast<const char*>(name);
      if (key.find(':') == std::string::npos) attributes[key] = static_cast<const char*>(value);
    }
    g_hash_table_unref(found);
    entries.push_back(std::move(attributes));
  }
  g_list_free_full(items, g_object_unref);
  return entries;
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

}  // namespace quindle::secrets
