// The console's /export: the current topic as stored, to a file named by the user or
// to exports/<topic>-<date>_<time>.md in the base directory.
#pragma once

#include "core/base/lang.h"

#include <filesystem>
#include <string>

namespace quindle::cli {

// `topics`: the account's folder of topics. `argument` is what follows "/export"
// (blank: the default file). Asks before
// replacing a file; prints where it went or why it could not be written.
void export_topic(const std::string& base, const std::filesystem::path& topics, const std::string& topic,
                  const std::string& model_name, Lang lang, const std::string& argument);

}  // namespace quindle::cli
