// Back-end dispatch and the built-in rule-based responder.
#pragma once

#include "core/base/attachment.h"
#include "core/base/records.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quindle::engine {

// What one model call may use besides the model and the messages.
struct ChatContext {
  bool agent_mode = false;
  Lang lang;
  EventSink on_event;                 // reasoning and output of back ends that stream
  StopSignal* stop = nullptr;         // ends a streaming reply and a running model program
  ResponseHolder* response = nullptr;  // where a streaming reply publishes its open response
  bool stream = true;                 // chat-completions servers: streamed, else one whole answer
  // What the user typed this turn, when the last message is it with the recall
  // context before it: the built-in responder reads only this.
  std::string typed;
  // Agent mode with tool servers: their tools as chat-completions entries (sent to
  // servers next to ours) and the `!mcp` directive's description (a system message
  // for model programs). Both empty without servers: nothing changes then.
  json tool_server_entries = json::array();
  std::string tool_server_prompt;
  // Where the files that messages' attachments refer to are stored.
  std::filesystem::path attachments_dir;
};

// One model call, dispatched on the model's back end. Back ends that stream show
// their text through `on_event` and mark the reply `shown`.
EngineReply chat(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages, const ChatContext& context);

// The built-in responder's answer to one message.
std::string builtin_reply(const std::string& message, bool agent_mode, Lang lang);

// What the built-in responder says it was given: names, kinds, sizes, line counts.
std::string describe_attachments(const std::vector<Attachment>& attachments, Lang lang);

}  // namespace quindle::engine
