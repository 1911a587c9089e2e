// External-process back end: model programs in the models folder.
#pragma once

#include "core/records.h"

#include <vector>

namespace quindle::engine {

EngineReply external_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages);

}  // namespace quindle::engine
