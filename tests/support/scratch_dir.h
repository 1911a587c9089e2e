// A temporary folder per test, removed afterwards; optionally the working
// directory while it lives (for code that resolves relative paths).
#pragma once

#include "core/base/text.h"
#include "support/test_env.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quindle::testing {

class ScratchDir {
 public:
  explicit ScratchDir(bool enter = false) {
    path_ = make_temp_dir("quindle-test-");
    if (enter) {
      std::error_code ec;
      previous_ = std::filesystem::current_path(ec);
      std::filesystem::current_path(path_, ec);
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
    // Folders a test made unreadable must still be removable.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / text::to_path(name); }

  // Writes bytes to a file below the folder, creating folders as needed.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    const auto file = path_ / text::to_path(name);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

}  // namespace quindle::testing
