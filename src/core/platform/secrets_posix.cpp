#include "core/platform/secrets.h"

#include "core/platform/secrets_service.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace quindle::secrets {
namespace {

// libsecret, and GLib behind it, are opened when a secret is first asked for, not at
// start: they are a dozen libraries that take longer to load than the console takes for
// the rest of its start, and a start without a session bus never needs them.
struct SecretApi {
  decltype(&::secret_password_storev_sync) password_storev_sync = nullptr;
  decltype(&::secret_password_lookupv_sync) password_lookupv_sync = nullptr;
  decltype(&::secret_password_clearv_sync) password_clearv_sync = nullptr;
  decltype(&::secret_password_searchv_sync) password_searchv_sync = nullptr;
  decltype(&::secret_password_free) password_free = nullptr;
  decltype(&::secret_retrievable_get_attributes) retrievable_get_attributes = nullptr;
  decltype(&::g_utf8_validate) utf8_validate = nullptr;
  decltype(&::g_str_hash) str_hash = nullptr;
  decltype(&::g_str_equal) str_equal = nullptr;
  decltype(&::g_hash_table_new) hash_table_new = nullptr;
  decltype(&::g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&::g_hash_table_iter_init) hash_table_iter_init = nullptr;
  decltype(&::g_hash_table_iter_next) hash_table_iter_next = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_list_free_full) list_free_full = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
};

template <typename Function>
bool _bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// The library's functions, or nullptr when it cannot be loaded (then nothing is stored).
// Loaded once and never unloaded: GLib cannot be.
const SecretApi* _api() {
  static const std::unique_ptr<const SecretApi> api = []() -> std::unique_ptr<const SecretApi> {
    void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto loaded = std::make_unique<SecretApi>();
    SecretApi& f = *loaded;
    const bool complete =
        _bind(library, "secret_password_storev_sync", f.password_storev_sync) &&
        _bind(library, "secret_password_lookupv_sync", f.password_lookupv_sync) &&
        _bind(library, "secret_password_clearv_sync", f.password_clearv_sync) &&
        _bind(library, "secret_password_searchv_sync", f.password_searchv_sync) &&
        _bind(library, "secret_password_free", f.password_free) &&
        _bind(library, "secret_retrievable_get_attributes", f.retrievable_get_attributes) &&
        _bind(library, "g_utf8_validate", f.utf8_validate) && _bind(library, "g_str_hash", f.str_hash) &&
        _bind(library, "g_str_equal", f.str_equal) && _bind(library, "g_hash_table_new", f.hash_table_new) &&
        _bind(library, "g_hash_table_insert", f.hash_table_insert) &&
        _bind(library, "g_hash_table_unref", f.hash_table_unref) &&
        _bind(library, "g_hash_table_iter_init", f.hash_table_iter_init) &&
        _bind(library, "g_hash_table_iter_next", f.hash_table_iter_next) &&
        _bind(library, "g_error_free", f.error_free) && _bind(library, "g_list_free_full", f.list_free_full) &&
        _bind(library, "g_object_unref", f.object_unref);
    if (!complete) return nullptr;
    return loaded;
  }();
  return api.get();
}

// Only callers that saw service_reachable() come here, so the library is loaded.
const SecretApi& _loaded() { return *_api(); }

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
  void operator()(GHashTable* table) const { _loaded().hash_table_unref(table); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableDeleter>;

// The table borrows the strings of `attributes`, which must outlive it.
HashTable _table(const Attributes& attributes) {
  const SecretApi& f = _loaded();
  HashTable table(f.hash_table_new(f.str_hash, f.str_equal));
  for (const auto& [name, value] : attributes) {
    f.hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return table;
}

}  // namespace

bool service_store(const Slot& slot, const Attributes& attributes, const std::string& secret) {
  const SecretApi& f = _loaded();
  // The Secret Service carries passwords as text; anything else stays in memory.
  if (!f.utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) return false;
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  const gboolean ok = f.password_storev_sync(&_schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                             label_of(slot).c_str(), secret.c_str(), nullptr, &error);
  if (error != nullptr) f.error_free(error);
  return ok != FALSE;
}

std::optional<std::string> service_lookup(const Attributes& attributes) {
  const SecretApi& f = _loaded();
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  gchar* password = f.password_lookupv_sync(&_schema(), table.get(), nullptr, &error);
  if (error != nullptr) f.error_free(error);
  if (password == nullptr) return std::nullopt;
  std::string result(password);
  f.password_free(password);
  return result;
}

void service_clear(const Attributes& attributes) {
  const SecretApi& f = _loaded();
  const HashTable table = _table(attributes);
  GError* error = nullptr;
  f.password_clearv_sync(&_schema(), table.get(), nullptr, &error);
  if (error != nullptr) f.error_free(error);
}

std::vector<Attributes> service_search(const Attributes& wanted) {
  const SecretApi& f = _loaded();
  std::vector<Attributes> entries;
  const HashTable query = _table(wanted);
  GError* error = nullptr;
  GList* items = f.password_searchv_sync(&_schema(), query.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error != nullptr) f.error_free(error);
  for (GList* item = items; item != nullptr; item = item->next) {
    // A search answers SecretRetrievable objects.
    GHashTable* found = f.retrievable_get_attributes(static_cast<SecretRetrievable*>(item->data));
    if (found == nullptr) continue;
    Attributes attributes;
    GHashTableIter iter;
    gpointer name = nullptr, value = nullptr;
    f.hash_table_iter_init(&iter, found);
    while (f.hash_table_iter_next(&iter, &name, &value)) {
      // libsecret adds attributes of its own (xdg:schema); ours are the slot's.
      const std::string key = static_cast<const char*>(name);
      if (key.find(':') == std::string::npos) attributes[key] = static_cast<const char*>(value);
    }
    f.hash_table_unref(found);
    entries.push_back(std::move(attributes));
  }
  f.list_free_full(items, f.object_unref);
  return entries;
}

namespace {

bool _is_socket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether a session bus may answer. Without a bus address GLib would try to autolaunch a
// bus through X11; only an explicit address or the per-user socket count. An address
// that names only a socket file that is not there cannot answer either.
bool _bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    constexpr std::string_view kPath = "unix:path=";
    const std::string_view spelled = address;
    // Several addresses, or a path with escapes: left to GDBus.
    if (!spelled.starts_with(kPath) || spelled.find_first_of(";%") != std::string_view::npos) return true;
    const std::size_t end = spelled.find(',');  // options such as guid= follow the path
    return _is_socket(std::string(spelled.substr(kPath.size(), end == std::string_view::npos ? end : end - kPath.size())));
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  return _is_socket(std::string(runtime) + "/bus");
}

}  // namespace

bool service_reachable() { return _bus_present() && _api() != nullptr; }

}  // namespace quindle::secrets
