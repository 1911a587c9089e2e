// What every chat-completions request carries besides the conversation: the system
// prompt, the tool schema, and the mark a stopped reply ends with.
#pragma once

#include "core/base/json.h"
#include "core/base/lang.h"

#include <map>
#include <string>

namespace quindle::engine {

// System prompt per language code ("zh", "en").
extern const std::map<std::string, std::string> SYS_PROMPT;
// The prompt sent for a language code: English for "en", Chinese for any other.
const std::string& system_prompt(Lang lang);
// Tool schema sent to servers in agent mode.
extern const json TOOLS_OPENAI;

// The mark a stopped reply ends with.
std::string stop_mark(Lang lang);

}  // namespace quindle::engine
