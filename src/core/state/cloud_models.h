// The cloud models of the configuration (`cloud_models` in config.json): the rules a
// new or edited entry must meet, and adding, changing and removing entries. Both
// programs use these, so an entry one of them accepts the other accepts too.
#pragma once

#include "core/base/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quindle::cloud_models {

// What the user fills in for one cloud model.
struct Fields {
  std::string name;
  std::string base_url;
  std::string api_key;
  std::string model;
};

// Longest texts accepted, in characters: a name must fit the model list and menu
// (longer than the menu's room it is elided there), the rest are generous bounds
// that only stop pasted garbage.
inline constexpr std::size_t MAX_NAME = 40;
inline constexpr std::size_t MAX_BASE_URL = 300;
inline constexpr std::size_t MAX_API_KEY = 500;
inline constexpr std::size_t MAX_MODEL = 120;

enum class Field { name, base_url, api_key, model };
enum class Problem {
  missing,    // required and empty
  too_long,   // over its MAX_* length
  not_http,   // a base URL that is not http:// or https:// followed by a host
  taken,      // another cloud model already has this name
};
// The MAX_* length of `field`.
std::size_t max_length(Field field);

struct Issue {
  Field field;
  Problem problem;
  bool operator==(const Issue&) const = default;
};

// `fields` with surrounding white space removed: how they are checked and stored.
Fields tidy(const Fields& fields);

// What keeps `fields` from being saved, at most one issue per field, in field order;
// empty when they can be saved. `editing` is the position (in the `cloud_models`
// array) of the entry being changed, whose own name is not a clash.
std::vector<Issue> check(const Fields& fields, const json& cfg, std::optional<std::size_t> editing = std::nullopt);

// The entries' positions in the `cloud_models` array, in the order the model list
// shows them (entries that are not objects are not listed).
std::vector<std::size_t> listed(const json& cfg);

// The fields of the entry at `index` (empty texts for missing members).
Fields fields_at(const json& cfg, std::size_t index);

// Adds an entry from the tidied `fields` under a fresh id ("cloud:<name>", numbered
// when taken); returns its id. The caller checks first.
std::string add(json& cfg, const Fields& fields);
// Changes the entry at `index` to the tidied `fields`, keeping its id (tasks stay
// bound to it) and its other members; a blank key becomes null, so the next save
// removes the stored one (config::save_cfg). False when there is no such entry.
bool update(json& cfg, std::size_t index, const Fields& fields);
// Removes the entry at `index`; its stored key goes at the next save of the record.
bool remove(json& cfg, std::size_t index);

}  // namespace quindle::cloud_models
