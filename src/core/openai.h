// Chat-completions client: streaming and blocking calls to OpenAI-compatible servers.
#pragma once

#include "core/records.h"

#include <string>
#include <vector>

namespace quindle::engine {

// The last three arguments may be left out: the sink is then a default-constructed one and both
// pointers are null, so an implementation has to check the pointers before using them.
EngineReply openai_stream_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                                bool agent_mode, const std::string& lang, const EventSink& on_event = {},
                                StopSignal* stop = nullptr, ResponseHolder* resp_holder = nullptr);

EngineReply openai_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                         bool agent_mode, const std::string& lang);

}  // namespace quindle::engine
