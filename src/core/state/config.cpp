#include "core/state/config.h"

#include "core/platform/fileio.h"
#include "core/platform/secrets.h"
#include "core/base/text.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace quindle::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigFile = "config.json";

// Set once by use_installed_layout, before the program starts any thread.
std::optional<std::string> g_shared_models;

// One spelling per folder, so protected-storage entries written through
// "/a/b/" and "/a/./b" are the same entries.
std::string _storage_key(const std::string& base_dir) {
  std::error_code ec;
  fs::path path = fs::weakly_canonical(text::to_path(base_dir), ec);
  if (ec) path = fs::absolute(text::to_path(base_dir), ec).lexically_normal();
  std::string key = text::from_path(path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Replaces a member of the wrong kind by the program's default, or drops it when
// the program has none, keeping its place in the member order.
void _reset_member(json& cfg, const json& defaults, const std::string& key) {
  if (defaults.contains(key)) {
    cfg[key] = defaults[key];
  } else {
    cfg.erase(key);
  }
}

void _normalize(json& cfg, Program program) {
  const json defaults = default_cfg(program);
  if (cfg.contains("language")) {
    const json& language = cfg["language"];
    if (!(language == "zh" || language == "en")) {
      // Without a default the member stays as an empty place (null), so the
      // first-run choice writes the language where the file had it.
      if (defaults.contains("language")) {
        _reset_member(cfg, defaults, "language");
      } else {
        cfg["language"] = nullptr;
      }
    }
  }
  if (cfg.contains("theme") && !cfg["theme"].is_string()) _reset_member(cfg, defaults, "theme");
  if (cfg.contains("cloud_models") && !cfg["cloud_models"].is_array()) {
    _reset_member(cfg, defaults, "cloud_models");
  }
  if (cfg.contains("session")) {
    json& session = cfg["session"];
    if (!session.is_object() && !session.is_null()) {
      _reset_member(cfg, defaults, "session");
    } else if (session.is_object() && session.contains("token") && !session["token"].is_string()) {
      session["token"] = "";
    }
  }
  if (cfg.contains("cloud_models")) {
    for (json& entry : cfg["cloud_models"]) {
      if (entry.is_object() && entry.contains("api_key") && !entry["api_key"].is_string()) {
        entry["api_key"] = "";
      }
    }
  }
}

// Calls `visit(entry, slot)` for every cloud model entry. Entries that share `id`
// and `base_url` are told apart by how many such entries came before them.
template <typename Entries, typename Visit>
void _for_each_cloud_entry(Entries& entries, const std::string& key, Visit visit) {
  std::map<std::pair<std::string, std::string>, int> seen;
  for (auto& entry : entries) {
    if (!entry.is_object()) continue;
    std::string id = jsonutil::get_string(entry, "id");
    std::string base_url = jsonutil::get_string(entry, "base_url");
    const int occurrence = seen[{id, base_url}]++;
    visit(entry, secrets::api_key_slot(key, id, base_url, occurrence));
  }
}

void _fill_secrets(json& cfg, const std::string& key) {
  if (const json* session = jsonutil::get_member(cfg, "session"); session != nullptr && session->is_object()) {
    if (jsonutil::get_string(*session, "token").empty()) {
      if (auto token = secrets::lookup(secrets::session_slot(key))) cfg["session"]["token"] = *token;
    }
  }
  if (cfg.contains("cloud_models") && cfg["cloud_models"].is_array()) {
    _for_each_cloud_entry(cfg["cloud_models"], key, [](json& entry, const secrets::Slot& slot) {
      if (!jsonutil::get_string(entry, "api_key").empty()) return;
      if (auto api_key = secrets::lookup(slot)) entry["api_key"] = *api_key;
    });
  }
}

// The API keys `config.json` holds in plain now, by storage slot.
std::map<std::tuple<std::string, std::string, int>, std::string> _plain_keys_on_disk(const std::string& base_dir,
                                                                                     const std::string& key) {
  std::map<std::tuple<std::string, std::string, int>, std::string> keys;
  const auto text = fileio::read_all(text::to_path(base_dir) / kConfigFile, jsonutil::MAX_FILE_BYTES);
  std::optional<json> on_disk = text ? jsonutil::parse(*text) : std::nullopt;
  if (!on_disk || !on_disk->is_object()) return keys;
  json* cloud = on_disk->contains("cloud_models") ? &(*on_disk)["cloud_models"] : nullptr;
  if (cloud == nullptr || !cloud->is_array()) return keys;
  _for_each_cloud_entry(*cloud, key, [&keys](json& entry, const secrets::Slot& slot) {
    const std::string api_key = jsonutil::get_string(entry, "api_key");
    if (!api_key.empty()) keys[{slot.entry_id, slot.base_url, slot.occurrence}] = api_key;
  });
  return keys;
}

// Blanks the secrets of `copy`. With `store`, first moves them into protected storage
// and removes stored keys whose entries are gone; a key that the storage would not
// take and that the file already holds in plain (typed there by hand) then stays in
// the file: blanking it would lose it. Returns the ids of such entries.
std::vector<std::string> _take_secrets(json& copy, const std::string& base_dir, const std::string& key, bool store) {
  const json* session = jsonutil::get_member(copy, "session");
  if (session == nullptr || session->is_null()) {
    if (store) secrets::clear(secrets::session_slot(key));
  } else if (session->is_object() && session->contains("token")) {
    const std::string token = jsonutil::get_string(*session, "token");
    if (store && !token.empty()) secrets::store(secrets::session_slot(key), token);
    copy["session"]["token"] = "";
  }
  std::vector<std::string> kept_in_file;
  std::vector<secrets::Slot> entries;
  std::optional<std::map<std::tuple<std::string, std::string, int>, std::string>> plain_on_disk;
  if (copy.contains("cloud_models") && copy["cloud_models"].is_array()) {
    _for_each_cloud_entry(copy["cloud_models"], key, [&](json& entry, const secrets::Slot& slot) {
      entries.push_back(slot);
      if (!entry.contains("api_key")) return;
      if (entry["api_key"].is_null()) {
        // Cleared by the user: the key stored for the entry goes too.
        if (store) secrets::clear(slot);
        entry["api_key"] = "";
        return;
      }
      const std::string api_key = jsonutil::get_string(entry, "api_key");
      if (store && !api_key.empty() && !secrets::store(slot, api_key)) {
        if (!plain_on_disk) plain_on_disk = _plain_keys_on_disk(base_dir, key);
        const auto on_disk = plain_on_disk->find({slot.entry_id, slot.base_url, slot.occurrence});
        if (on_disk != plain_on_disk->end() && on_disk->second == api_key) {
          kept_in_file.push_back(slot.entry_id);
          return;
        }
      }
      entry["api_key"] = "";
    });
  }
  if (store) secrets::clear_api_keys_except(key, entries);
  return kept_in_file;
}

// A value as the file holds it: a session's token and an entry's API key are kept
// elsewhere, so two values that differ only there are the same on disk.
json _on_disk_form(const json& value) {
  json copy = value;
  if (copy.is_object()) {
    for (const char* secret : {"token", "api_key"}) {
      if (copy.contains(secret)) copy[secret] = "";
    }
  }
  return copy;
}

// One value's three-way merge. `mine` (after) is written when this program changed it
// against `base` (before); otherwise the file's value stands, unless the file still
// holds what this program had, whose copy (with its secrets) is then kept.
// nullptr stands for "absent".
const json* _merged_value(const json* file, const json* base, const json* mine) {
  const bool changed_here = (base == nullptr) != (mine == nullptr) || (mine != nullptr && *mine != *base);
  if (changed_here) return mine;
  if (file != nullptr && base != nullptr && _on_disk_form(*file) == _on_disk_form(*base)) return mine;
  return file;
}

// Cloud model entries by id, told apart by their occurrence when ids repeat; an entry
// that is no object is known by its text.
std::vector<std::pair<std::string, const json*>> _keyed_entries(const json& entries) {
  std::vector<std::pair<std::string, const json*>> keyed;
  std::map<std::string, int> seen;
  for (const json& entry : entries) {
    const std::string id = entry.is_object() ? "id:" + jsonutil::get_string(entry, "id") : "value:" + entry.dump();
    keyed.emplace_back(id + "#" + std::to_string(seen[id]++), &entry);
  }
  return keyed;
}

const json* _find_keyed(const std::vector<std::pair<std::string, const json*>>& keyed, const std::string& key) {
  for (const auto& [k, value] : keyed) {
    if (k == key) return value;
  }
  return nullptr;
}

// The entries merged one by one: in the file's order, then the ones this program added.
json _merged_entries(const json& file, const json& base, const json& mine) {
  const auto on_file = _keyed_entries(file), had = _keyed_entries(base), now = _keyed_entries(mine);
  json out = json::array();
  for (const auto& [key, value] : on_file) {
    if (const json* kept = _merged_value(value, _find_keyed(had, key), _find_keyed(now, key))) out.push_back(*kept);
  }
  for (const auto& [key, value] : now) {
    if (_find_keyed(on_file, key) == nullptr) {
      if (const json* kept = _merged_value(nullptr, _find_keyed(had, key), value)) out.push_back(*kept);
    }
  }
  return out;
}

const json* _member(const json& object, const std::string& key) {
  return object.is_object() ? jsonutil::get_member(object, key) : nullptr;
}

// The record to write: this program's changes (`before` to `cfg`) onto `file`.
json _merge_record(const json& file, const json& before, const json& cfg) {
  json out = json::object();
  auto take = [&](const std::string& key) {
    const json* on_file = _member(file, key);
    const json* base = _member(before, key);
    const json* mine = _member(cfg, key);
    // A record loaded before the file had any cloud model had none to begin with.
    static const json kNone = json::array();
    if (key == "cloud_models" && on_file && mine && on_file->is_array() && mine->is_array() &&
        (!base || base->is_array())) {
      out[key] = _merged_entries(*on_file, base ? *base : kNone, *mine);
    } else if (const json* kept = _merged_value(on_file, base, mine)) {
      out[key] = *kept;
    }
  };
  for (auto it = file.begin(); it != file.end(); ++it) take(it.key());
  for (auto it = cfg.begin(); it != cfg.end(); ++it) {
    if (!file.contains(it.key())) take(it.key());
  }
  return out;
}

fs::path _cfg_path(const std::string& base_dir) { return text::to_path(base_dir) / kConfigFile; }

// The file's record as it is now; nullopt when it holds none (missing or malformed),
// in which case this program's record is written whole.
std::optional<json> _record_on_disk(const std::string& base_dir) {
  const auto text = fileio::read_all(_cfg_path(base_dir), jsonutil::MAX_FILE_BYTES);
  std::optional<json> parsed = text ? jsonutil::parse(*text) : std::nullopt;
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

json _merge_with_disk(const std::string& base_dir, const json& cfg, const json& before) {
  const std::optional<json> on_disk = _record_on_disk(base_dir);
  return on_disk ? _merge_record(*on_disk, before, cfg) : cfg;
}

// Writes the record with its secrets blanked, except the keys the storage refused.
void _write_record(const std::string& base_dir, const json& cfg, const std::vector<std::string>& kept_in_file) {
  json copy = cfg;
  _take_secrets(copy, base_dir, _storage_key(base_dir), false);
  // Keys the storage refused stay as the file held them.
  if (!kept_in_file.empty() && cfg.contains("cloud_models") && cfg["cloud_models"].is_array()) {
    for (std::size_t i = 0; i < cfg["cloud_models"].size() && i < copy["cloud_models"].size(); ++i) {
      const json& entry = cfg["cloud_models"][i];
      const std::string id = jsonutil::get_string(entry, "id");
      if (std::find(kept_in_file.begin(), kept_in_file.end(), id) != kept_in_file.end() && entry.contains("api_key")) {
        copy["cloud_models"][i]["api_key"] = entry["api_key"];
      }
    }
  }
  const fs::path path = _cfg_path(base_dir);
  const std::string content = fileio::to_line_ends(jsonutil::dump_file(copy));
  // Every start saves the file; rewriting and syncing the same text only costs time.
  if (fileio::read_all(path) != content) fileio::replace_file(path, content);
}

}  // namespace

std::string program_dir() {
  if (const auto exe = fileio::executable_path(); exe && exe->has_parent_path()) {
    return text::from_path(exe->parent_path());
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : text::from_path(cwd);
}

void use_installed_layout(const std::string& shared_models) { g_shared_models = shared_models; }

std::string app_base_dir() {
  if (!g_shared_models) return program_dir();
  const auto user_dir = fileio::user_data_dir();
  if (!user_dir) return program_dir();
  std::error_code ec;
  // Created now so the first file written finds its folder; a failure shows later as the
  // failure of that write.
  fs::create_directories(*user_dir, ec);
  return text::from_path(*user_dir);
}

std::optional<fs::path> shared_models_dir() {
  if (!g_shared_models) return std::nullopt;
  return (text::to_path(program_dir()) / text::to_path(*g_shared_models)).lexically_normal();
}

json default_cfg(Program program) {
  json cfg = json::object();
  if (program == Program::desk) {
    cfg["language"] = "zh";
    cfg["cloud_models"] = json::array();
    cfg["session"] = nullptr;
  } else {
    cfg["cloud_models"] = json::array();
  }
  return cfg;
}

json load_cfg(const std::string& base_dir, Program program) {
  json cfg;
  const auto text = fileio::read_all(text::to_path(base_dir) / kConfigFile, jsonutil::MAX_FILE_BYTES);
  std::optional<json> parsed = text ? jsonutil::parse(*text) : std::nullopt;
  if (parsed && parsed->is_object()) {
    cfg = std::move(*parsed);
    _normalize(cfg, program);
  } else {
    cfg = default_cfg(program);
  }
  _fill_secrets(cfg, _storage_key(base_dir));
  return cfg;
}

std::vector<std::string> save_cfg(const std::string& base_dir, const json& cfg) {
  if (!cfg.is_object()) return {};
  std::vector<std::string> kept_in_file = store_secrets(base_dir, cfg);
  const fileio::FileLock lock(_cfg_path(base_dir));
  _write_record(base_dir, cfg, kept_in_file);
  return kept_in_file;
}

Saved save_cfg(const std::string& base_dir, const json& cfg, const json& before) {
  if (!cfg.is_object()) return {cfg, {}};
  // Protected storage may wait on a locked keyring, so it takes the record as merged now,
  // outside the lock that other programs' saves wait for; the file is then merged again
  // under the lock, where nothing waits.
  Saved saved{{}, store_secrets(base_dir, _merge_with_disk(base_dir, cfg, before))};
  const fileio::FileLock lock(_cfg_path(base_dir));
  saved.cfg = _merge_with_disk(base_dir, cfg, before);
  _write_record(base_dir, saved.cfg, saved.kept_in_file);
  return saved;
}

std::vector<std::string> store_secrets(const std::string& base_dir, const json& cfg) {
  if (!cfg.is_object()) return {};
  json copy = cfg;
  return _take_secrets(copy, base_dir, _storage_key(base_dir), true);
}

json write_cfg_file(const std::string& base_dir, const json& cfg, const json& before) {
  if (!cfg.is_object()) return cfg;
  const fileio::FileLock lock(_cfg_path(base_dir));
  json merged = _merge_with_disk(base_dir, cfg, before);
  _write_record(base_dir, merged, {});
  return merged;
}

std::size_t recall_chars(const json& cfg) {
  const json* value = jsonutil::get_member(cfg, "recall_chars");
  if (!value || !value->is_number_integer()) return DEFAULT_RECALL_CHARS;
  if (value->is_number_unsigned()) return value->get<std::size_t>();
  const long long n = value->get<long long>();
  return n < 0 ? DEFAULT_RECALL_CHARS : static_cast<std::size_t>(n);
}

}  // namespace quindle::config
