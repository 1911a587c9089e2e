// Back-end dispatch and the built-in rule-based responder.
#pragma once

#include "core/base/records.h"

#include <string>
#include <vector>

namespace quindle::engine {

// One model call for every back end the streaming client does not serve. `cancel`,
// when set, ends a running model program.
EngineReply chat(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages, bool agent_mode,
                 const std::string& lang, const StopSignal* cancel = nullptr);

// The built-in responder: reads only the last message's content.
std::string builtin_reply(const std::vector<ChatMessage>& messages, bool agent_mode, const std::string& lang);

}  // namespace quindle::engine
