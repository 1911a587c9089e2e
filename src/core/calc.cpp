// Placeholder until the calculator lands.
#include "core/calc.h"

namespace quindle::tools {

std::string calc(const std::string&) { return "ERR: calculator not available"; }

}  // namespace quindle::tools
