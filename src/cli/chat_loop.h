// The console conversation screen: prompt, commands, turns and the event printer.
#pragma once

#include "core/base/lang.h"

#include "cli/terminal_reply.h"
#include "core/state/auth.h"
#include "core/base/records.h"
#include "core/state/tree.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quindle::cli {

// The console EventSink of one turn: writes every event at once; reasoning and output
// pieces are held until the next section event or network wait. On a terminal that
// takes styles the reply is drawn as rendered Markdown and every section starts on a
// line of its own; elsewhere the text goes out exactly as it came.
class EventPrinter {
 public:
  EventPrinter(Lang lang, bool& streamed) : lang_(lang), streamed_(streamed) {}
  void operator()(const Event& event);

 private:
  void print_styled(const Event& event);
  void emit(const std::string& text, bool later = false);

  Lang lang_;
  bool& streamed_;
  std::optional<TerminalReply> reply_;
  bool at_line_start_ = true;
};

struct ChatState {
  ModelConfig model;
  auth::SessionInfo account;
  Lang lang;
  tree::Tree history;
  bool agent_mode = false;
  std::string topic;
  std::string recall_context;
  std::filesystem::path transcript;
};

// Sets up topic and transcript, prints the header, then runs the prompt loop until
// /exit, end of input (SIGTERM and SIGHUP count as such), Ctrl+C at the prompt or
// the account reset. `base` is the base directory; `recall_chars` bounds a topic's recall.
// `files` are attached to the first message (see PendingAttachments).
void chat_loop(const std::string& base, const ModelConfig& model, const auth::SessionInfo& info, Lang lang,
               std::size_t recall_chars, const std::vector<std::string>& files = {});

// The system block a topic's transcript starts with.
std::string transcript_system_text(Lang lang, const ModelConfig& model);

// The two-step confirmation and the reset of the account's local data.
bool reset_account(const std::string& base, json cfg, const auth::SessionInfo& info, Lang lang);

}  // namespace quindle::cli
