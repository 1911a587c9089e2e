/*
 * Picks the part of a conversation that one request can hold and turns it into chat-completions
 * messages. fitting_start walks back from the newest message, pricing each with
 * estimate_message_tokens and accepting whole turns only, and append_sent then writes out what was
 * chosen. Pricing and writing must stay in step: whatever append_sent adds to a request has to be
 * counted in the estimate too. context_too_long recognises the server's refusal when a request was
 * too long all the same.
 */
#include "core/engine/context_budget.h"

#include "core/base/text.h"

#include <algorithm>
#include <array>

namespace quindle::engine {

namespace {

// What every message costs besides its text (role, separators).
constexpr std::size_t kMessageFrame = 4;

bool failed_reply(const ChatMessage& message) { return jsonutil::get_bool(message, "failed", false); }

// The tool records a kept reply carries; malformed ones are left out.
std::vector<ToolRecord> kept_tools(const ChatMessage& message) {
  std::vector<ToolRecord> records;
  const json* tools = jsonutil::get_member(message, "tools");
  if (!tools || !tools->is_array()) return records;
  for (const json& stored : *tools) {
    if (std::optional<ToolRecord> record = ToolRecord::from_json(stored)) records.push_back(std::move(*record));
  }
  return records;
}

// A failed reply costs nothing because append_sent drops it, so it never pushes older turns out.
std::size_t sent_tokens(const ChatMessage& message) { return failed_reply(message) ? 0 : estimate_message_tokens(message); }

// The message as a server takes it: our own members stay home.
ChatMessage wire_message(const ChatMessage& message) {
  ChatMessage sent = message;
  sent.erase("tools");
  sent.erase("failed");
  if (message_role(sent) == "ask") sent["role"] = "assistant";
  return sent;
}

void append_sent(std::vector<ChatMessage>& out, const ChatMessage& message) {
  const std::string role = message_role(message);
  if (role == "sys" || failed_reply(message)) return;
  // Goes by the stored role, so an "ask" message, though sent as assistant, loses its records in
  // wire_message and does not have them unfolded here.
  const std::vector<ToolRecord> records = role == "assistant" ? kept_tools(message) : std::vector<ToolRecord>{};
  if (!records.empty()) {
    ChatMessage calls = make_message("assistant", "");
    calls["tool_calls"] = json::array();
    for (const ToolRecord& record : records) calls["tool_calls"].push_back(record.call().wire_record());
    out.push_back(std::move(calls));
    // Each result names its call by id and follows the message listing the calls, as
    // chat-completions servers require; the reply's own text comes last.
    for (const ToolRecord& record : records) {
      ChatMessage result = make_message("tool", "");
      result["tool_call_id"] = record.id;
      result["content"] = record.result;
      out.push_back(std::move(result));
    }
  }
  out.push_back(wire_message(message));
}

// The start of the oldest whole turn, counted from the newest, that still fits.
std::size_t fitting_start(const std::vector<ChatMessage>& conversation, long long budget) {
  std::size_t start = conversation.size();
  std::size_t used = 0, turn = 0;
  for (std::size_t i = conversation.size(); i-- > 0;) {
    turn += sent_tokens(conversation[i]);
    // A turn starts at a user message; what comes before the first one goes with it.
    if (message_role(conversation[i]) != "user" && i != 0) continue;
    // A turn that does not fit ends the walk, so what is sent has no gap. With a budget of 100 and
    // turns of 60, 30 and 20 tokens from the newest back, 90 are used and the third would make
    // 110, so it stays out. If even the newest turn is too big, start remains conversation.size().
    if (static_cast<long long>(used + turn) > budget) break;
    used += turn;
    turn = 0;
    start = i;
  }
  return start;
}

}  // namespace

long long context_budget(const ModelConfig& model) {
  return model.context_tokens > 0 ? model.context_tokens : DEFAULT_CONTEXT_TOKENS;
}

std::size_t estimate_tokens(std::string_view text) {
  std::size_t ascii = 0, two_byte = 0, wide = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (0x80 to 0xBF) match no branch, so a character counts once, by its lead
    // byte.
    if (byte < 0x80) {
      ++ascii;
    } else if (byte >= 0xF0) {
      ++wide;
    } else if (byte >= 0xE0) {
      ++wide;
    } else if (byte >= 0xC0) {
      ++two_byte;
    }
  }
  // Both divisions round up: five ASCII letters make (5 + 3) / 4 = 2 tokens.
  return wide + (two_byte + 1) / 2 + (ascii + 3) / 4;
}

std::size_t estimate_message_tokens(const ChatMessage& message) {
  std::size_t tokens = kMessageFrame + estimate_tokens(message_content(message));
  if (const json* calls = jsonutil::get_member(message, "tool_calls"); calls && calls->is_array()) {
    for (const json& call : *calls) tokens += kMessageFrame + estimate_tokens(call.dump());
  }
  if (const json* tools = jsonutil::get_member(message, "tools"); tools && tools->is_array()) {
    for (const json& record : *tools) {
      // A record is sent as a call and a separate tool message, hence two frames.
      tokens += 2 * kMessageFrame + estimate_tokens(jsonutil::get_string(record, "result"));
      if (const json* arguments = jsonutil::get_member(record, "arguments")) tokens += estimate_tokens(arguments->dump());
    }
  }
  return tokens;
}

RequestMessages request_messages(const std::vector<ChatMessage>& conversation, long long budget,
                                 std::size_t reserved) {
  RequestMessages request;
  // Signed, since reserved may exceed budget: 1024 less 1500 gives -476, and then nothing is sent.
  const long long room = budget - static_cast<long long>(reserved);
  const std::size_t start = room > 0 ? fitting_start(conversation, room) : conversation.size();
  request.left_out = start;
  for (std::size_t i = start; i < conversation.size(); ++i) append_sent(request.messages, conversation[i]);
  return request;
}

std::size_t newest_within(const std::vector<ChatMessage>& conversation, long long budget) {
  return fitting_start(conversation, budget);
}

bool context_too_long(const Failure& failure) {
  if (failure.kind != FailureKind::http_status) return false;
  if (failure.status == 413) return true;
  if (failure.status != 400) return false;
  // The array size must match the list: a spare entry would be an empty string, which is found in
  // every detail, so each 400 would count as too long. Entries are in lower case because the
  // detail is lowered first.
  static constexpr std::array<std::string_view, 9> kWordings = {
      "context_length_exceeded", "context length",      "context window",
      "maximum context",         "exceed_context_size", "exceeds the available context",
      "too many tokens",         "prompt is too long",  "input is too long",
  };
  const std::string detail = text::to_lower(failure.detail);
  return std::any_of(kWordings.begin(), kWordings.end(),
                     [&detail](std::string_view wording) { return detail.find(wording) != std::string::npos; });
}

}  // namespace quindle::engine
