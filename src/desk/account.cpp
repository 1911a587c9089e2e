#include "desk/account.h"

#include "core/fileio.h"

#include <filesystem>

namespace quindle::desk {

// Until the shared configuration layer is in place the record is read and written
// here directly, in the same file form.
json load_desk_cfg(const std::string& base) {
  json fallback = {{"language", "zh"}, {"cloud_models", json::array()}, {"session", nullptr}};
  auto bytes = fileio::read_all(std::filesystem::path(base) / "config.json");
  if (!bytes) return fallback;
  auto parsed = jsonutil::parse(*bytes);
  if (!parsed || !parsed->is_object()) return fallback;
  return *parsed;
}

void save_desk_cfg(const std::string& base, const json& cfg) {
  fileio::replace_file(std::filesystem::path(base) / "config.json", jsonutil::dump_file(cfg));
}

std::string desk_base_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path().string();
  return std::filesystem::current_path(ec).string();
}

LoginOutcome account_login(const std::string&, const std::string&) {
  return {false, nullptr, "net"};
}

}  // namespace quindle::desk
