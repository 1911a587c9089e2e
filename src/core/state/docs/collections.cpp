/*
 * Keeps the collection list as a `collections` array inside one JSON object. Loading skips entries
 * it cannot use and goes on with the rest, applying valid_name and find_collection to each name;
 * saving writes the whole list as given, without those checks. A caller that adds a collection
 * therefore checks its name first, or the next load drops the entry.
 */
#include "core/state/docs/collections.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/platform/fileio.h"

namespace quindle::docs {

namespace {

std::filesystem::path file_of(const std::filesystem::path& base) { return base / "docs.json"; }

}  // namespace

// A missing file, broken JSON and a wrong shape all give an empty list, so the caller cannot tell
// them from having no collections.
std::vector<Collection> load_collections(const std::filesystem::path& base) {
  std::vector<Collection> out;
  const std::optional<std::string> bytes = fileio::read_all(file_of(base), jsonutil::MAX_FILE_BYTES);
  if (!bytes) return out;
  const std::optional<json> root = jsonutil::parse(fileio::from_line_ends(*bytes));
  if (!root || !root->is_object()) return out;
  const json* list = jsonutil::get_member(*root, "collections");
  if (!list || !list->is_array()) return out;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    Collection collection;
    collection.name = jsonutil::get_string(entry, "name");
    // The first of several equal names wins, and case does not count: after `Papers`, an entry
    // `papers` is skipped.
    if (!valid_name(collection.name) || find_collection(out, collection.name)) continue;
    if (const json* folders = jsonutil::get_member(entry, "folders"); folders && folders->is_array()) {
      for (const json& folder : *folders) {
        if (folder.is_string()) collection.folders.push_back(folder.get<std::string>());
      }
    }
    if (const json* embeddings = jsonutil::get_member(entry, "embeddings"); embeddings && embeddings->is_object()) {
      collection.embeddings.url = jsonutil::get_string(*embeddings, "url");
      collection.embeddings.model = jsonutil::get_string(*embeddings, "model");
      collection.embeddings.api_key_env = jsonutil::get_string(*embeddings, "api_key_env");
    }
    out.push_back(std::move(collection));
  }
  return out;
}

bool save_collections(const std::filesystem::path& base, const std::vector<Collection>& collections) {
  json list = json::array();
  for (const Collection& collection : collections) {
    json entry = json::object();
    entry["name"] = collection.name;
    entry["folders"] = collection.folders;
    // A half-filled server, with only a URL or only a model, is kept although configured() is
    // false for it; a key variable alone is not written.
    if (!collection.embeddings.url.empty() || !collection.embeddings.model.empty()) {
      json embeddings = json::object();
      embeddings["url"] = collection.embeddings.url;
      embeddings["model"] = collection.embeddings.model;
      if (!collection.embeddings.api_key_env.empty()) embeddings["api_key_env"] = collection.embeddings.api_key_env;
      entry["embeddings"] = std::move(embeddings);
    }
    list.push_back(std::move(entry));
  }
  json root = json::object();
  root["collections"] = std::move(list);
  return fileio::replace_text_file(file_of(base), jsonutil::dump_file(root) + "\n");
}

// Returns a copy, so changing the result leaves the list as it was. The name is compared without
// case but is not trimmed here.
std::optional<Collection> find_collection(const std::vector<Collection>& collections, std::string_view name) {
  const std::string wanted = text::to_lower(name);
  for (const Collection& collection : collections) {
    if (text::to_lower(collection.name) == wanted) return collection;
  }
  return std::nullopt;
}

std::optional<std::string> valid_name(std::string_view name) {
  std::string trimmed = text::trim(name);
  if (trimmed.empty() || text::length(trimmed) > kMaxNameChars) return std::nullopt;
  for (const char32_t c : text::to_u32(trimmed)) {
    // Refuses the control ranges below 0x20, at 0x7F and from 0x80 to 0x9F, so a tab between two
    // words makes the name invalid.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return std::nullopt;
  }
  return trimmed;
}

}  // namespace quindle::docs
