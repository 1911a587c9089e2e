#include "core/agent/conversation.h"

#include "core/agent/agent.h"
#include "core/base/settings.h"
#include "core/state/history.h"
#include "core/state/quota.h"

#include <exception>

namespace quindle::conversation {

namespace {

// The same in both interface languages.
constexpr std::string_view kInternalFailure = "[error] 生成过程异常：";

Outcome failed_internally(const std::string& what) {
  Outcome outcome;
  outcome.ending = Ending::failed;
  outcome.reply = std::string(kInternalFailure) + what;
  outcome.failure = {FailureKind::internal, 0, what};
  return outcome;
}

}  // namespace

void Record::add(std::string_view role, std::string_view content) const {
  if (messages) {
    ChatMessage message = make_message(role, content);
    if (!ts.empty()) message["ts"] = ts;
    messages->push_back(std::move(message));
  }
  if (!transcript.empty()) history::append_turn(transcript, role, content);
}

Conversation::Conversation(Account account) : Conversation(std::move(account), settings::lumbra_host()) {}

Conversation::Conversation(Account account, std::string lumbra_host)
    : account_(std::move(account)), lumbra_host_(std::move(lumbra_host)) {}

Quota Conversation::quota(const ModelConfig& model) const {
  if (!quota::is_lumbra_model(model, lumbra_host_) || account_.user.empty()) return {};
  const std::optional<int> limit = quota::free_model_limit(model, lumbra_host_);
  if (!limit) return {};
  return {limit, quota::check(account_.base, account_.user, model.id)};
}

Quota Conversation::admit(Turn& turn) const {
  Quota gate = quota(turn.model);
  if (!gate.limit) return gate;
  const std::string day = quota::today();
  const quota::Spent spent = quota::spend_within(account_.base, account_.user, turn.model.id, *gate.limit, day);
  gate.used = spent.count;
  if (!spent.counted) return gate;
  turn.counted = Counted{account_.user, turn.model.id, day};
  // What the turn may use is what was there before it was counted.
  gate.used -= 1;
  return gate;
}

Outcome Conversation::run(const Turn& turn, const Hooks& hooks) {
  try {
    agent::RunOptions options;
    options.context = turn.context;
    options.on_event = hooks.on_event;
    options.notice = hooks.notice;
    options.stop = hooks.stop;
    options.resp_holder = hooks.response;
    options.tool_servers = hooks.tool_servers;
    agent::RunResult result = agent::run(turn.model, turn.history, turn.prompt, turn.agent_mode, turn.lang,
                                         hooks.consent, hooks.ask, options);
    Outcome outcome;
    outcome.ending = result.stopped ? Ending::stopped : result.failure ? Ending::failed : Ending::answered;
    outcome.reply = std::move(result.text);
    outcome.failure = std::move(result.failure);
    outcome.log = std::move(result.log);
    return outcome;
  } catch (const std::exception& e) {
    return failed_internally(e.what());
  } catch (...) {
    return failed_internally("unknown error");
  }
}

Quota Conversation::keep(const Turn& turn, const Outcome& outcome, const Record& record, bool prompt_recorded) const {
  const auto give_back = [&] {
    if (turn.counted) quota::refund(account_.base, turn.counted->user, turn.counted->scope, turn.counted->day);
  };
  if (!outcome.kept()) {
    give_back();
    return quota(turn.model);
  }
  if (!prompt_recorded) record.add("user", turn.prompt);
  record.add("assistant", outcome.reply);
  const bool counted_here = turn.counted && turn.counted->user == account_.user && turn.counted->scope == turn.model.id;
  Quota after = quota(turn.model);
  if (!counted_here) {
    // Counted against the model and user the turn ends with: the count taken at the gate moves there.
    give_back();
    if (after.limit) quota::spend(account_.base, account_.user, turn.model.id);
  }
  // Read back, so a count that could not be saved is not shown as counted.
  if (after.limit) after.used = quota::check(account_.base, account_.user, turn.model.id);
  return after;
}

}  // namespace quindle::conversation
