#include "core/state/config.h"

#include "core/platform/fileio.h"
#include "core/platform/secrets.h"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace quindle::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigFile = "config.json";

// One spelling per folder, so protected-storage entries written through
// "/a/b/" and "/a/./b" are the same entries.
std::string _storage_key(const std::string& base_dir) {
  std::error_code ec;
  fs::path path = fs::weakly_canonical(fs::path(base_dir), ec);
  if (ec) path = fs::absolute(fs::path(base_dir), ec).lexically_normal();
  std::string key = path.string();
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
    if (!(language == "zh" || language == "en")) _reset_member(cfg, defaults, "language");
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

// Blanks the secrets of `copy`; with `store`, moves them into protected storage first
// (and clears a signed-out session's token there).
void _take_secrets(json& copy, const std::string& key, bool store) {
  const json* session = jsonutil::get_member(copy, "session");
  if (session == nullptr || session->is_null()) {
    if (store) secrets::clear(secrets::session_slot(key));
  } else if (session->is_object() && session->contains("token")) {
    const std::string token = jsonutil::get_string(*session, "token");
    if (store && !token.empty()) secrets::store(secrets::session_slot(key), token);
    copy["session"]["token"] = "";
  }
  if (copy.contains("cloud_models") && copy["cloud_models"].is_array()) {
    _for_each_cloud_entry(copy["cloud_models"], key, [store](json& entry, const secrets::Slot& slot) {
      if (!entry.contains("api_key")) return;
      const std::string api_key = jsonutil::get_string(entry, "api_key");
      if (store && !api_key.empty()) secrets::store(slot, api_key);
      entry["api_key"] = "";
    });
  }
}

}  // namespace

std::string dir_of(const std::string& exe_path) {
  const std::size_t slash = exe_path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return exe_path.substr(0, slash);
}

std::string app_base_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::string dir = dir_of(exe.string());
    if (!dir.empty()) return dir;
  }
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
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
  const auto text = fileio::read_all(fs::path(base_dir) / kConfigFile);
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

void save_cfg(const std::string& base_dir, const json& cfg) {
  store_secrets(base_dir, cfg);
  write_cfg_file(base_dir, cfg);
}

void store_secrets(const std::string& base_dir, const json& cfg) {
  if (!cfg.is_object()) return;
  json copy = cfg;
  _take_secrets(copy, _storage_key(base_dir), true);
}

void write_cfg_file(const std::string& base_dir, const json& cfg) {
  if (!cfg.is_object()) return;
  json copy = cfg;
  _take_secrets(copy, _storage_key(base_dir), false);
  fileio::replace_file(fs::path(base_dir) / kConfigFile, jsonutil::dump_file(copy));
}

}  // namespace quindle::config
