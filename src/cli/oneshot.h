// One question, one reply, then the program ends: `quindle-cli "question"`, -p with
// the question on standard input. Standard output carries the reply alone (drawn
// on a terminal, byte for byte elsewhere), so it can feed another program.
#pragma once

#include "cli/options.h"

#include <string>

namespace quindle::cli {

// Signs in without asking, runs one turn of the chosen model (by default the first on
// the menu) in the model's topic, records it as the prompt would, and returns the
// exit status: 0 answered, 1 the turn or the sign-in failed, 2 a usage error,
// 130 interrupted.
int answer_once(const std::string& base, const Arguments& args);

}  // namespace quindle::cli
