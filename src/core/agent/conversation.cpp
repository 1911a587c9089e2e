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

void Record::add(std::string_view role, std::string_view content, const json& members,
                 const std::vector<Attachment>& attachments) const {
  if (messages) {
    ChatMessage message = make_message(role, content);
    if (!ts.empty()) message["ts"] = ts;
    for (const auto& [name, value] : members.items()) message[name] = value;
    set_message_attachments(message, attachments);
    const std::string parent = messages->active;
    tree::add(*messages, std::move(message), parent);
  }
  if (transcript.empty()) return;
  // The transcript is read back as text: a tool call is a block of its own before the
  // reply, and a failure is never filed as something the assistant said.
  if (const json* tools = jsonutil::get_member(members, "tools"); tools && tools->is_array()) {
    for (const json& stored : *tools) {
      if (const std::optional<ToolRecord> record = ToolRecord::from_json(stored)) {
        history::append_turn(transcript, "tool",
                             record->tool + " " + tool_subject(record->arguments) + " (" +
                                 std::string(ending_name(record->ending)) + ")\n" + record->result);
      }
    }
  }
  std::string recorded(content);
  for (const Attachment& a : attachments) recorded += "\n" + attachments::transcript_line(a);
  history::append_turn(transcript, jsonutil::get_bool(members, "failed", false) ? "error" : role, recorded);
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
    agent::RunResult result = agent::run(turn, hooks);
    Outcome outcome;
    outcome.ending = result.stopped ? Ending::stopped : result.failure ? Ending::failed : Ending::answered;
    outcome.reply = std::move(result.text);
    outcome.failure = std::move(result.failure);
    outcome.log = std::move(result.log);
    outcome.tools = std::move(result.tools);
    outcome.left_out = result.left_out;
    outcome.notices = std::move(result.notices);
    return shown(std::move(outcome), hooks);
  } catch (const std::exception& e) {
    return shown(failed_internally(e.what()), hooks);
  } catch (...) {
    return shown(failed_internally("unknown error"), hooks);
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
  if (!prompt_recorded) record.add("user", turn.prompt, json::object(), turn.attachments);
  json members = json::object();
  if (!outcome.tools.empty()) {
    members["tools"] = json::array();
    for (const ToolRecord& tool : outcome.tools) members["tools"].push_back(tool.to_json());
  }
  if (outcome.ending == Ending::failed) members["failed"] = true;
  record.add("assistant", outcome.reply, members);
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
