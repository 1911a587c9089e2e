// The user's document collections, kept in docs.json in the base folder: a name, its
// folders (and single files), and optionally an embeddings server. The index database
// is only a cache of what these name, so it can be rebuilt from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quindle::docs {

struct Embeddings {
  std::string url;    // an OpenAI-compatible base URL (…/v1); empty: none
  std::string model;
  std::string api_key_env;  // the environment variable holding its key, if any
  bool configured() const { return !url.empty() && !model.empty(); }
};

struct Collection {
  std::string name;
  std::vector<std::string> folders;  // absolute paths, UTF-8
  Embeddings embeddings;
};

constexpr std::size_t kMaxNameChars = 40;

std::vector<Collection> load_collections(const std::filesystem::path& base);
bool save_collections(const std::filesystem::path& base, const std::vector<Collection>& collections);

std::optional<Collection> find_collection(const std::vector<Collection>& collections, std::string_view name);

// A name the user may give: not blank, at most kMaxNameChars code points, no control
// characters. Returns the trimmed name, or nullopt.
std::optional<std::string> valid_name(std::string_view name);

}  // namespace quindle::docs
