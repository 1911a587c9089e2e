/*
 * Checks, lists and edits the `cloud_models` array inside a configuration the caller holds;
 * nothing here touches the disk. Entries are addressed by their raw position in that array, the
 * same number in listed, fields_at, update, remove and the `editing` argument of check. add and
 * update trim the texts but do not validate them, so check has to run first. Readers leave the
 * configuration as it is, while the editing functions may create or replace the array.
 */
#include "core/state/cloud_models.h"

#include "core/base/text.h"

#include <string_view>

namespace quindle::cloud_models {
namespace {

// http:// or https:// (any case) and then a host: something before the first '/',
// with no white space anywhere (a pasted URL with a space would fail much later as
// an unresolvable host).
bool is_http_url(const std::string& url) {
  // The lowered copy serves the scheme test alone; the host is looked for in the text as given.
  const std::string lower = text::to_lower(url);
  std::size_t scheme = 0;
  if (lower.starts_with("http://")) {
    scheme = 7;
  } else if (lower.starts_with("https://")) {
    scheme = 8;
  } else {
    return false;
  }
  for (const char c : url) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  }
  const std::size_t host_end = url.find_first_of("/?#", scheme);
  return (host_end == std::string::npos ? url.size() : host_end) > scheme;
}

// Null covers both a missing member and one that is no array, so readers treat a malformed list as
// an empty one.
const json* entries(const json& cfg) {
  const json* list = jsonutil::get_member(cfg, "cloud_models");
  return list != nullptr && list->is_array() ? list : nullptr;
}

// Makes room for an edit: a configuration that is no object, or a member that is no array, is
// replaced and its old content lost. This happens even when update or remove then finds no entry
// and returns false.
json& entries(json& cfg) {
  if (!cfg.is_object()) cfg = json::object();
  if (!cfg.contains("cloud_models") || !cfg["cloud_models"].is_array()) cfg["cloud_models"] = json::array();
  return cfg["cloud_models"];
}

bool id_taken(const json& list, const std::string& id) {
  for (const json& entry : list) {
    if (entry.is_object() && jsonutil::get_string(entry, "id") == id) return true;
  }
  return false;
}

// Members are assigned one by one and not as a new object, so the entry's id and any members
// unknown here survive an update.
void write_fields(json& entry, const Fields& fields) {
  entry["name"] = fields.name;
  entry["base_url"] = fields.base_url;
  entry["api_key"] = fields.api_key;
  entry["model"] = fields.model;
}

}  // namespace

std::size_t max_length(Field field) {
  switch (field) {
    case Field::name:
      return MAX_NAME;
    case Field::base_url:
      return MAX_BASE_URL;
    case Field::api_key:
      return MAX_API_KEY;
    case Field::model:
      break;
  }
  return MAX_MODEL;
}

Fields tidy(const Fields& fields) {
  return {text::trim(fields.name), text::trim(fields.base_url), text::trim(fields.api_key), text::trim(fields.model)};
}

// The tests for a field form one else-if chain, which is what limits it to a single issue. The API
// key and the model may be blank; only their length is checked.
std::vector<Issue> check(const Fields& given, const json& cfg, std::optional<std::size_t> editing) {
  const Fields fields = tidy(given);
  std::vector<Issue> issues;
  if (fields.name.empty()) {
    issues.push_back({Field::name, Problem::missing});
  } else if (text::length(fields.name) > max_length(Field::name)) {
    issues.push_back({Field::name, Problem::too_long});
  } else if (const json* list = entries(cfg)) {
    // The model menu chooses by name: two models of one name could not be told apart.
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& entry = (*list)[i];
      if (editing && *editing == i) continue;
      // The stored name is trimmed too, since an entry typed into the file may carry spaces. The
      // comparison is case-sensitive.
      if (entry.is_object() && text::trim(jsonutil::get_string(entry, "name")) == fields.name) {
        issues.push_back({Field::name, Problem::taken});
        break;
      }
    }
  }
  if (fields.base_url.empty()) {
    issues.push_back({Field::base_url, Problem::missing});
  } else if (text::length(fields.base_url) > MAX_BASE_URL) {
    issues.push_back({Field::base_url, Problem::too_long});
  } else if (!is_http_url(fields.base_url)) {
    issues.push_back({Field::base_url, Problem::not_http});
  }
  if (text::length(fields.api_key) > MAX_API_KEY) issues.push_back({Field::api_key, Problem::too_long});
  if (text::length(fields.model) > MAX_MODEL) issues.push_back({Field::model, Problem::too_long});
  return issues;
}

// For an array of object, number, object this gives 0 and 2, so a row in the shown list is not
// itself a valid index for the other functions.
std::vector<std::size_t> listed(const json& cfg) {
  std::vector<std::size_t> positions;
  if (const json* list = entries(cfg)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].is_object()) positions.push_back(i);
    }
  }
  return positions;
}

Fields fields_at(const json& cfg, std::size_t index) {
  const json* list = entries(cfg);
  if (list == nullptr || index >= list->size() || !(*list)[index].is_object()) return {};
  const json& entry = (*list)[index];
  return {jsonutil::get_string(entry, "name"), jsonutil::get_string(entry, "base_url"),
          jsonutil::get_string(entry, "api_key"), jsonutil::get_string(entry, "model")};
}

std::string add(json& cfg, const Fields& given) {
  const Fields fields = tidy(given);
  json& list = entries(cfg);
  std::string id = "cloud:" + fields.name;
  // A unique name does not guarantee a free id, because renaming keeps the old one: after "A" is
  // renamed to "B" its id is still "cloud:A", and a new "A" gets "cloud:A 2", then "cloud:A 3".
  for (int n = 2; id_taken(list, id); ++n) id = "cloud:" + fields.name + " " + std::to_string(n);
  json entry = json::object();
  entry["id"] = id;
  write_fields(entry, fields);
  list.push_back(std::move(entry));
  return id;
}

bool update(json& cfg, std::size_t index, const Fields& given) {
  json& list = entries(cfg);
  if (index >= list.size() || !list[index].is_object()) return false;
  json& entry = list[index];
  // An entry written by hand without an id is known by its name: pin that id before
  // the name changes, so the tasks bound to it stay bound.
  if (jsonutil::get_string(entry, "id").empty()) entry["id"] = "cloud:" + jsonutil::get_string(entry, "name", "x");
  const Fields fields = tidy(given);
  // Protected storage files a key under the entry's id and base URL, so after a change of URL the
  // next save stores the key in another slot; the fields passed in must therefore carry the key
  // itself, not just the changes.
  write_fields(entry, fields);
  // A blank key marks the stored one for removal at the next save.
  if (fields.api_key.empty()) entry["api_key"] = nullptr;
  return true;
}

// Unlike update, this also accepts an entry that is no object. Later entries move down by one, so
// positions obtained from listed before the call are stale afterwards.
bool remove(json& cfg, std::size_t index) {
  json& list = entries(cfg);
  if (index >= list.size()) return false;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

}  // namespace quindle::cloud_models
