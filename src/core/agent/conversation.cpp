#include "core/agent/conversation.h"

#include "core/agent/agent.h"
#include "core/base/settings.h"
#include "core/state/attachments/store.h"
#include "core/state/history.h"
#include "core/state/quota.h"

#include <exception>

namespace quindle::conversation {

namespace {

Outcome failed_internally(const std::string& what) {
  Outcome outcome;
  outcome.ending = Ending::failed;
  outcome.failure = {FailureKind::internal, 0, what};
  return outcome;
}

// After whatever the turn kept of its reply, the failure's words as a section of
// their own; the reply stored is what was shown.
Outcome shown(Outcome outcome, const Hooks& hooks) {
  if (!outcome.failure) return outcome;
  const std::string words = hooks.word_failure ? hooks.word_failure(outcome.failure) : outcome.failure.detail;
  if (hooks.on_event) {
    hooks.on_event(Event{EventKind::out_start});
    hooks.on_event(Event{EventKind::out, words});
    hooks.on_event(Event{EventKind::out_end});
  }
  outcome.reply = outcome.reply.empty() ? words : outcome.reply + "\n\n" + words;
  return outcome;
}

}  // namespace

void Record::add(std::string_view role, std::string_view content, const std::vector<Attachment>& attachments) const {
  if (messages) {
    ChatMessage message = make_message(role, content);
    if (!ts.empty()) message["ts"] = ts;
    set_message_attachments(message, attachments);
    messages->push_back(std::move(message));
  }
  if (transcript.empty()) return;
  if (attachments.empty()) {
    history::append_turn(transcript, role, content);
    return;
  }
  std::string recorded(content);
  for (const Attachment& a : attachments) recorded += "\n" + attachments::transcript_line(a);
  history::append_turn(transcript, role, recorded);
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

Outcome Conversation::run(const Turn& turn, const Hooks& hooks) {
  try {
    agent::RunResult result = agent::run(turn, hooks);
    Outcome outcome;
    outcome.ending = result.stopped ? Ending::stopped : result.failure ? Ending::failed : Ending::answered;
    outcome.reply = std::move(result.text);
    outcome.failure = std::move(result.failure);
    outcome.log = std::move(result.log);
    outcome.notices = std::move(result.notices);
    return shown(std::move(outcome), hooks);
  } catch (const std::exception& e) {
    return shown(failed_internally(e.what()), hooks);
  } catch (...) {
    return shown(failed_internally("unknown error"), hooks);
  }
}

Quota Conversation::keep(const Turn& turn, const Outcome& outcome, const Record& record, bool prompt_recorded) const {
  Quota after = quota(turn.model);
  if (!outcome.kept()) return after;
  if (!prompt_recorded) record.add("user", turn.prompt, turn.attachments);
  record.add("assistant", outcome.reply);
  if (after.limit) {
    quota::spend(account_.base, account_.user, turn.model.id);
    // Read back, so a count that could not be saved is not shown as counted.
    after.used = quota::check(account_.base, account_.user, turn.model.id);
  }
  return after;
}

}  // namespace quindle::conversation
