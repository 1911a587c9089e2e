// The model catalogue: the built-in responder, the model folders under `models`
// and the configured cloud models, rebuilt at every call.
#pragma once

#include "core/base/json.h"
#include "core/base/records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quindle::modelman {

inline constexpr const char* BUILTIN_ID = "builtin";
inline constexpr const char* BUILTIN_NAME = "内置助手 Built-in";

// The built-in model's entry, which heads every catalogue.
ModelConfig builtin_entry();

// The catalogue, built-in entry first (so never empty), then one entry per model
// folder under `base_dir/models` in code-point order of the folder names, then one
// per model folder of `shared_models` (the example models an installed program ships)
// whose name the user's own folders do not take, then one per object of `cloud_models`
// (a JSON array; anything else counts as empty, and elements that are not objects are
// skipped). Never fails: unreadable folders and descriptors are skipped or read as empty.
std::vector<ModelConfig> scan(const std::filesystem::path& base_dir, const json& cloud_models,
                              const std::optional<std::filesystem::path>& shared_models = std::nullopt);

// The interpreter for model scripts: $QUINDLE_PYTHON (a bare name is looked up in
// PATH), else the build's QUINDLE_PYTHON_DEFAULT if any, else python3, then python,
// from PATH. When nothing is found, the bare name "python3", so starting it fails
// with a readable message instead of the model vanishing from the list.
std::string python_interpreter();

// Reads a model.json: an object, or an empty object when the file cannot be read,
// does not parse (a leading byte-order mark included) or is not an object.
json read_descriptor(const std::filesystem::path& file);

}  // namespace quindle::modelman
