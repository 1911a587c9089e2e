// External-process back end: model programs in the models folder.
#pragma once

#include "core/base/records.h"

#include <chrono>
#include <string>
#include <vector>

namespace quindle::engine {

// Longest a model program may run for one round before it is killed.
inline constexpr std::chrono::milliseconds EXTERNAL_TIME_LIMIT{std::chrono::seconds(300)};

struct ExternalOptions {
  std::chrono::milliseconds time_limit = EXTERNAL_TIME_LIMIT;
  // Encoding of the program's output; empty: the system's default code page for
  // programs that are not Unicode-aware. (Its input is ASCII, the same bytes in all.)
  std::string code_page;
  // When set, the program's whole process tree is ended (Stop, Ctrl+C) and the
  // reply is a stopped one without text.
  const StopSignal* stop = nullptr;
};

// Answers one model round with the model's program: the conversation goes to its
// standard input as one JSON object, its output is the reply. Every failure is a
// reply beginning with "ERR: ".
EngineReply external_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages);
EngineReply external_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                           const ExternalOptions& options);

// The input object a model program receives: model, prompt, history, agent.
json external_input(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages);

// The input as the program reads it: compact JSON in ASCII, every other character as
// a \u escape, so that it reads the same in every code page and no text makes it fail.
std::string external_input_text(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages);

}  // namespace quindle::engine
