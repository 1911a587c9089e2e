#include "support/test_env.h"

#include <random>
#include <string>
#include <system_error>

namespace quindle::testing {

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::error_code ec;
  const auto parent = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  // create_directory reports false for a folder that already exists, so a name taken by
  // another process is never shared.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = parent / (std::string(prefix) + std::to_string(random() % 1000000000000ULL));
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  return {};
}

}  // namespace quindle::testing
