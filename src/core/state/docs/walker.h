// The files of a collection's folders that the index reads: hidden folders and files,
// what a .gitignore names, and symbolic links to folders (no loops) are left out.
#pragma once

#include "core/base/records.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::docs {

struct FoundFile {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds of the file clock
};

struct Walk {
  std::vector<FoundFile> files;
  bool readable = true;  // false: the root does not exist or cannot be listed
};

// A root may be a folder or a single file.
Walk walk(const std::filesystem::path& root, const StopSignal* stop = nullptr);

// The rules of one .gitignore file, for paths relative to its folder.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  explicit IgnoreRules(std::string_view file_text);
  // `relative` uses '/' separators. nullopt-like tri-state: 1 ignored, -1 re-included
  // by a negated rule, 0 no rule matched.
  int match(std::string_view relative, bool is_folder) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string pattern;
    bool negated = false;
    bool folder_only = false;
    bool anchored = false;  // has a slash before its end: matched against the whole path
  };
  std::vector<Rule> rules_;
};

// Glob with '*' (not across '/'), '?', '[...]' and '**' (any number of folders).
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace quindle::docs
