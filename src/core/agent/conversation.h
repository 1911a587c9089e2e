// One conversation turn for both programs: the quota gate, the agent loop, what is
// recorded and what is counted. Front ends keep input, display and threads.
#pragma once

#include "core/agent/directives.h"
#include "core/agent/mcp/turn.h"
#include "core/base/records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::conversation {

// Who is talking, and where their files are.
struct Account {
  std::filesystem::path base;
  std::string user;  // empty: nobody is signed in, and nothing is counted
};

// A model's daily quota for the account; no limit for models outside the quota.
struct Quota {
  std::optional<int> limit;
  long long used = 0;

  bool exhausted() const { return limit && used >= *limit; }
};

// How a turn ended. Both programs keep and count turns by one table:
//   answered, failed, stopped   the reply is recorded and the turn counts
//   abandoned                   nothing of the turn is recorded or counted
// The desktop's Stop gives `stopped` (the reply keeps its stop mark); the console's
// Ctrl+C gives `abandoned` (the user walked away from the turn).
enum class Ending { answered, failed, stopped, abandoned };

struct Outcome {
  Ending ending = Ending::answered;
  std::string reply;  // what is shown and stored; a failure's reply is its text
  Failure failure;
  ToolLog log;

  bool kept() const { return ending != Ending::abandoned; }
};

// The request a turn was counted for when it was let through.
struct Counted {
  std::string user;
  std::string scope;  // the model id
  std::string day;
};

// What one turn is asked.
struct Turn {
  ModelConfig model;
  std::vector<ChatMessage> history;  // earlier messages, passed on as they are
  std::string prompt;
  std::string context;  // recall context, placed before the prompt
  bool agent_mode = false;
  Lang lang;
  std::optional<Counted> counted = std::nullopt;  // set by Conversation::admit
};

// What a front end lends a running turn.
struct Hooks {
  EventSink on_event;
  ConsentFn consent;           // destructive commands and overwrites; empty refuses
  AskFn ask;                   // questions of the model; empty drops them
  directives::NoticeFn notice;  // the lines shown before a consent question
  // Stop: ends the streaming reply, running commands and model programs.
  StopSignal* stop = nullptr;
  ResponseHolder* response = nullptr;
  // The user's tool servers for agent-mode turns (tools, consent, grants); null: none.
  const mcp::TurnTools* tool_servers = nullptr;
};

// Where a conversation's messages are kept: the list the model is given next time
// and, for console topics, the transcript file.
struct Record {
  std::vector<ChatMessage>* messages = nullptr;
  std::filesystem::path transcript;  // empty: none
  std::string ts;                    // non-empty: the time stamp every message carries

  void add(std::string_view role, std::string_view content) const;
};

class Conversation {
 public:
  explicit Conversation(Account account);
  Conversation(Account account, std::string lumbra_host);

  // The model's quota as counted now.
  Quota quota(const ModelConfig& model) const;

  // The quota gate: a turn whose quota is exhausted does not run. A turn let through is
  // counted at once, checked and counted in one step under the store's lock, so programs
  // sharing the folder never pass the limit together; keep() gives the count back when
  // the turn is not kept.
  Quota admit(Turn& turn) const;

  // Runs the turn on the calling thread. Never throws: an exception becomes a
  // failed outcome whose reply names it.
  static Outcome run(const Turn& turn, const Hooks& hooks);

  // Keeps a finished turn by the table above: the prompt (unless the front end
  // recorded it when it was sent) and the reply go to `record`, and the turn is
  // counted (once: a turn admit() counted is not counted again). Returns the quota
  // after counting.
  Quota keep(const Turn& turn, const Outcome& outcome, const Record& record, bool prompt_recorded = false) const;

 private:
  Account account_;
  std::string lumbra_host_;
};

}  // namespace quindle::conversation
