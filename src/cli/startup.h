// Everything the console does before its chat prompt: language, sign-in, model choice
// and the header.
#pragma once

#include "core/base/lang.h"

#include "core/state/auth.h"
#include "core/base/json.h"
#include "core/base/records.h"

#include <optional>
#include <string>
#include <vector>

namespace quindle::cli {

// Every function that reads or writes files takes `base`, the base directory fixed
// once at start-up (also the working directory).

// A configuration record loaded afresh from the base directory.
json load_config(const std::string& base);
// Saves what changed in `cfg` since `before` onto the file as it is now (another
// program may share the folder); `cfg` becomes the record as saved.
void save_config(const std::string& base, json& cfg, const json& before);

// The interface language; runs the first-run dialogue when none is saved.
std::string choose_lang(const std::string& base, json& cfg);

// The token carried by a --token= value (a plain token or a harnelworkbench:// link).
std::optional<std::string> extract_token(const std::string& arg);

struct SignIn {
  json cfg;
  auth::SessionInfo info;
};

// The sign-in functions take the record loaded at start (`cfg`), so the protected storage
// is asked for its secrets once per start.
std::optional<SignIn> login_via_token(const std::string& base, json cfg, const std::string& token, Lang lang);

// Signs in with the saved session or the given token without a prompt; a failure is
// reported on standard error (for the one-shot mode, whose standard output is the reply's).
std::optional<SignIn> sign_in_quietly(const std::string& base, json cfg, const std::string& token, Lang lang);

// Saved sign-in, else user name and password. `ended` is set when the user ended
// input at a prompt (the program then ends quietly).
std::optional<SignIn> login_interactive(const std::string& base, json cfg, Lang lang, bool& ended);

std::optional<int> fs_daily_limit(const ModelConfig& model);

// Every model on offer: built-in, the models folders, the configuration's cloud models.
std::vector<ModelConfig> available_models(const std::string& base, const json& cfg);
// The model whose id or name is `wanted`.
std::optional<ModelConfig> find_model(const std::vector<ModelConfig>& models, const std::string& wanted);

// The chosen model; nullopt when input ended at the menu.
std::optional<ModelConfig> select_model(const std::string& base, const json& cfg, const std::string& preset,
                                        Lang lang);

// `commands`: the names of the prompt's commands, on one line.
void print_header(const auth::SessionInfo& info, const ModelConfig& model, Lang lang, const std::string& commands);

// Percent-decoding of a URL-encoded form value ("+" is a space).
std::string form_decode(std::string_view value);

}  // namespace quindle::cli
