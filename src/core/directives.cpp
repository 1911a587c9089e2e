// Placeholder until the local tools land: no directives are recognised and every
// native tool is unknown.
#include "core/directives.h"

namespace quindle::directives {

bool _ask(const std::string&) { return false; }

std::string execute_tool(const std::string& name, const json&, const ConsentFn&) {
  return "ERR: unknown tool " + name;
}

std::pair<std::string, ToolLog> parse_directives(const std::string& text, const ConsentFn&) {
  return {text, {}};
}

}  // namespace quindle::directives
