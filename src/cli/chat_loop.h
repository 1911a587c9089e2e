// The console conversation screen: prompt, commands, turns and the event printer.
#pragma once

#include "core/state/auth.h"
#include "core/base/records.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quindle::cli {

// The console EventSink of one turn: writes every event at once; reasoning and output
// pieces are held until the next section event or network wait.
class EventPrinter {
 public:
  EventPrinter(Lang lang, bool& streamed) : lang_(lang), streamed_(streamed) {}
  void operator()(const Event& event);

 private:
  Lang lang_;
  bool& streamed_;
};

struct ChatState {
  ModelConfig model;
  auth::SessionInfo account;
  Lang lang;
  std::vector<ChatMessage> history;
  bool agent_mode = false;
  std::string topic;
  std::string recall_context;
  std::filesystem::path transcript;
};

// Sets up topic and transcript, prints the header, then runs the prompt loop until
// /exit, end of input (SIGTERM and SIGHUP count as such), Ctrl+C at the prompt or
// the account reset. `base` is the base directory.
void chat_loop(const std::string& base, const ModelConfig& model, const auth::SessionInfo& info,
               Lang lang);

// The two-step confirmation and the reset of the account's local data.
bool reset_account(const std::string& base, json cfg, const auth::SessionInfo& info, Lang lang);

}  // namespace quindle::cli
