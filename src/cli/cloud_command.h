// The console's /cloud command: lists the configuration's cloud models and adds,
// edits or removes one, reading the fields from prompts.
#pragma once

#include "core/base/lang.h"

#include <string>

namespace quindle::cli {

// `args`: what follows "/cloud" ("", "add", "edit N", "remove N"; N counts from 1 as
// the list shows). Changes are saved at once; a removed entry's stored key goes with it.
void cloud_command(const std::string& base, const std::string& args, Lang lang);

}  // namespace quindle::cli
