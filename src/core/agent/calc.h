// The calculator tool: exact arithmetic on a small Python-like expression grammar.
#pragma once

#include <string>

namespace quindle::tools {

// The printed value of the expression, or an "ERR: " text. Never throws.
std::string calc(const std::string& expression);

}  // namespace quindle::tools
