// Placeholder until the chat-completions client lands.
#include "core/openai.h"

namespace quindle::engine {

// Neither the sink, the stop signal nor the holder is touched: the fixed error text is returned at
// once, whatever is passed, and no event is emitted.
EngineReply openai_stream_reply(const ModelConfig&, const std::vector<ChatMessage>&, bool,
                                const std::string&, const EventSink&, StopSignal*, ResponseHolder*) {
  return {"[error] chat-completions client not available", {}, false};
}

EngineReply openai_reply(const ModelConfig&, const std::vector<ChatMessage>&, bool, const std::string&) {
  return {"[error] chat-completions client not available", {}, false};
}

}  // namespace quindle::engine
