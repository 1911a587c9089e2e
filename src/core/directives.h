// Agent-mode rounds: directives in reply text, native tool dispatch, consent.
#pragma once

#include "core/records.h"

#include <string>
#include <utility>

namespace quindle::directives {

// The console consent prompt: asks on standard input, y/yes/是 agree.
bool _ask(const std::string& prompt);

// Runs one native tool call and returns its result text.
std::string execute_tool(const std::string& name, const json& args, const ConsentFn& ask = _ask);

// Carries out every directive in a reply: (processed text, (name, result) pairs).
std::pair<std::string, ToolLog> parse_directives(const std::string& text, const ConsentFn& ask = _ask);

}  // namespace quindle::directives
