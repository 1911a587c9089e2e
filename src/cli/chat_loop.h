// The console conversation screen: prompt, commands, turns and the event printer.
#pragma once

#include "core/records.h"

#include <string>
#include <vector>

namespace quindle::cli {

// The console EventSink of one turn: writes every event at once and flushes.
class EventPrinter {
 public:
  EventPrinter(std::string lang, bool& streamed) : lang_(std::move(lang)), streamed_(streamed) {}
  void operator()(const Event& event);

 private:
  std::string lang_;
  bool& streamed_;
};

struct ChatState {
  ModelConfig model;
  std::string lang = "zh";
  std::vector<ChatMessage> history;
  bool agent_mode = false;
  std::string recall_context;
};

// Runs the prompt loop until /exit, end of input or Ctrl+C at the prompt.
void chat_loop(ChatState state);

}  // namespace quindle::cli
