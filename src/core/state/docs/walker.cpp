/*
 * Lists the files below a root and applies .gitignore rules to them. walk() checks the root, then
 * walk_folder() recurses with a stack of rule sets, one for each folder on the current path whose
 * .gitignore could be read. ignored() asks every level of that stack, IgnoreRules::match() goes
 * through the rules of a level, and glob_match() compares one pattern with one path. In both loops
 * the last match decides, so the order from root to leaf and from first line to last must be kept.
 */
#include "core/state/docs/walker.h"

#include "core/base/text.h"
#include "core/platform/fileio.h"

#include <chrono>
#include <optional>
#include <system_error>

namespace quindle::docs {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kIgnoreFileBytes = 1u << 20;

bool hidden(const fs::path& name) {
  const std::string s = text::from_path(name);
  return !s.empty() && s[0] == '.';
}

std::int64_t mtime_of(const fs::directory_entry& entry, std::error_code& ec) {
  const auto time = entry.last_write_time(ec);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The .gitignore files from the root down to a folder, each with its folder.
struct IgnoreLevel {
  fs::path folder;
  IgnoreRules rules;
};

// A level without a match leaves the verdict alone, and a deeper one overrides it: with *.log at
// the root and !keep.log in sub, sub/keep.log goes to 1, then -1, and is kept.
bool ignored(const std::vector<IgnoreLevel>& levels, const fs::path& path, bool is_folder) {
  int verdict = 0;
  for (const IgnoreLevel& level : levels) {
    std::string relative = text::from_path(path.lexically_relative(level.folder));
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    const int m = level.rules.match(relative, is_folder);
    if (m != 0) verdict = m;
  }
  return verdict > 0;
}

// The signal is read once on entry to a folder; after a stop the files found so far stay in out.
void walk_folder(const fs::path& folder, std::vector<IgnoreLevel>& levels, Walk& out, const StopSignal* stop) {
  if (stop && stop->is_set()) return;
  const fs::path ignore_file = folder / ".gitignore";
  bool pushed = false;
  if (const std::optional<std::string> rules = fileio::read_all(ignore_file, kIgnoreFileBytes)) {
    // Pushed before the entries are judged and popped after the subfolders, so the rules reach
    // what lies below this folder but not its siblings.
    levels.push_back({folder, IgnoreRules(*rules)});
    pushed = true;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  std::vector<fs::path> folders;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    if (hidden(path.filename())) continue;
    std::error_code type_ec;
    // Links to folders are not followed: a link can lead back up and loop forever.
    if (entry.is_symlink(type_ec) && entry.is_directory(type_ec)) continue;
    if (entry.is_directory(type_ec)) {
      // An ignored folder is not entered, so a negated rule cannot bring back a file inside it.
      if (!ignored(levels, path, true)) folders.push_back(path);
      continue;
    }
    // is_regular_file follows links, so a link to a file is listed like a file.
    if (!entry.is_regular_file(type_ec) || ignored(levels, path, false)) continue;
    std::error_code stat_ec;
    FoundFile file{path, entry.file_size(stat_ec), mtime_of(entry, stat_ec)};
    if (!stat_ec) out.files.push_back(std::move(file));
  }
  for (const fs::path& sub : folders) walk_folder(sub, levels, out, stop);
  if (pushed) levels.pop_back();
}

}  // namespace

Walk walk(const fs::path& root, const StopSignal* stop) {
  Walk out;
  std::error_code ec;
  const fs::directory_entry entry(root, ec);
  if (ec || !entry.exists(ec)) {
    out.readable = false;
    return out;
  }
  // A file named as the root is taken as it is, without the hidden or .gitignore checks.
  if (entry.is_regular_file(ec)) {
    std::error_code stat_ec;
    out.files.push_back({root, entry.file_size(stat_ec), mtime_of(entry, stat_ec)});
    out.readable = !stat_ec;
    return out;
  }
  // walk_folder() passes over listing errors in silence, so the root is tried here first; an
  // unlistable subfolder leaves readable true.
  fs::directory_iterator probe(root, ec);
  if (ec) {
    out.readable = false;
    return out;
  }
  std::vector<IgnoreLevel> levels;
  walk_folder(root, levels, out, stop);
  return out;
}

IgnoreRules::IgnoreRules(std::string_view file_text) {
  std::size_t pos = 0;
  while (pos < file_text.size()) {
    std::size_t end = file_text.find('\n', pos);
    if (end == std::string_view::npos) end = file_text.size();
    std::string line(file_text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    if (line[0] == '!') {
      rule.negated = true;
      line.erase(0, 1);
    } else if (line[0] == '\\') {
      // A leading backslash lets a pattern begin with a literal # or !, so \#notes becomes #notes
      // and is not taken for a comment.
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.folder_only = true;
      line.pop_back();
    }
    // Tested between the two trims: build/ has already lost its slash and stays unanchored, while
    // /build still has its own and is anchored.
    rule.anchored = line.find('/') != std::string::npos;
    if (!line.empty() && line[0] == '/') line.erase(0, 1);
    if (line.empty()) continue;
    rule.pattern = std::move(line);
    rules_.push_back(std::move(rule));
  }
}

int IgnoreRules::match(std::string_view relative, bool is_folder) const {
  int verdict = 0;
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (const Rule& rule : rules_) {
    if (rule.folder_only && !is_folder) continue;
    const bool hit = rule.anchored ? glob_match(rule.pattern, relative) : glob_match(rule.pattern, name);
    if (hit) verdict = rule.negated ? -1 : 1;
  }
  return verdict;
}

// Consumes the pattern from the left and recurses on the rest; true only when pattern and name run
// out together.
bool glob_match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    if (rest.starts_with("/")) {
      // "**/x": x here or in any folder below.
      rest.remove_prefix(1);
      if (glob_match(rest, name)) return true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '/' && glob_match(rest, name.substr(i + 1))) return true;
      }
      return false;
    }
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (glob_match(rest, name.substr(i))) return true;
    }
    return false;
  }
  const char p = pattern[0];
  if (p == '*') {
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (glob_match(pattern.substr(1), name.substr(i))) return true;
      if (i < name.size() && name[i] == '/') break;
    }
    return false;
  }
  if (name.empty()) return false;
  if (p == '?') return name[0] != '/' && glob_match(pattern.substr(1), name.substr(1));
  if (p == '[') {
    // Searching from 2 lets a ] right after the [ be a member: []a] holds ] and a.
    const std::size_t close = pattern.find(']', 2);
    if (close != std::string_view::npos) {
      std::string_view set = pattern.substr(1, close - 1);
      const bool negate = !set.empty() && (set[0] == '!' || set[0] == '^');
      if (negate) set.remove_prefix(1);
      bool in = false;
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (i + 2 < set.size() && set[i + 1] == '-') {
          in = in || (name[0] >= set[i] && name[0] <= set[i + 2]);
          i += 2;
        } else {
          in = in || name[0] == set[i];
        }
      }
      return in != negate && glob_match(pattern.substr(close + 1), name.substr(1));
    }
  }
  if (p == '\\' && pattern.size() > 1) return name[0] == pattern[1] && glob_match(pattern.substr(2), name.substr(1));
  // A [ without a closing ] also ends up here and is compared as a plain character.
  return p == name[0] && glob_match(pattern.substr(1), name.substr(1));
}

}  // namespace quindle::docs
