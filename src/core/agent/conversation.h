// One conversation turn for both programs: the quota gate, the agent loop, what is
// recorded and what is counted. Front ends keep input, display and threads.
#pragma once

#include "core/agent/agent.h"
#include "core/base/records.h"
#include "core/state/tree.h"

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
  // What is shown and stored; a failure's reply ends with the words the program gave it.
  std::string reply;
  Failure failure;
  ToolLog log;
  std::vector<ToolRecord> tools;  // kept with the reply
  std::size_t left_out = 0;       // the oldest messages of the history no request sent
  std::vector<std::string> notices;  // lines for the user beside the reply

  bool kept() const { return ending != Ending::abandoned; }
};

using Turn = agent::Turn;
using Hooks = agent::Hooks;
using Counted = agent::Counted;

// Where a conversation's messages are kept: the tree whose active path the model is
// given next time (each message goes below the active leaf and becomes it) and, for
// console topics, the transcript file.
struct Record {
  tree::Tree* messages = nullptr;
  std::filesystem::path transcript;  // empty: none
  std::string ts;                    // non-empty: the time stamp every message carries

  // `members`: more members of the message (a reply's tool calls, its failure mark). A
  // transcript records each attachment as a line naming its stored file.
  void add(std::string_view role, std::string_view content, const json& members = json::object(),
           const std::vector<Attachment>& attachments = {}) const;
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

  // Runs the turn on the calling thread. A failure is shown as an output section of
  // its own in the words `hooks.word_failure` gives. Never throws: an exception
  // becomes an internal failure.
  static Outcome run(const Turn& turn, const Hooks& hooks);

  // Keeps a finished turn by the table above: the prompt (unless the front end
  // recorded it when it was sent) and the reply go to `record`, with the reply's tool
  // calls and, for a failure, a mark that keeps it out of later requests; the turn is
  // counted (once: a turn admit() counted is not counted again). Returns the quota after counting.
  Quota keep(const Turn& turn, const Outcome& outcome, const Record& record, bool prompt_recorded = false) const;

 private:
  Account account_;
  std::string lumbra_host_;
};

}  // namespace quindle::conversation
