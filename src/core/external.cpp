// Placeholder until the external-process back end lands.
#include "core/external.h"

namespace quindle::engine {

EngineReply external_reply(const ModelConfig&, const std::vector<ChatMessage>&) {
  return {"ERR: external models not available", {}, false};
}

}  // namespace quindle::engine
