// What a request may hold of a conversation: the model's context budget, one
// estimate of the tokens a text takes, and the one function that picks the messages
// every request sends.
#pragma once

#include "core/base/records.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace quindle::engine {

inline constexpr long long DEFAULT_CONTEXT_TOKENS = 32 * 1024;
// The range a model's `context_tokens` may take; 0 means the default.
inline constexpr long long MIN_CONTEXT_TOKENS = 1024;
inline constexpr long long MAX_CONTEXT_TOKENS = 16 * 1024 * 1024;

// A model's budget: its `context_tokens`, else the default.
long long context_budget(const ModelConfig& model);

// Tokens a text is estimated to take: a character of a CJK script (three or four
// UTF-8 bytes) one each, other letters of two bytes one per two, ASCII one per four.
// Tokenizers differ; this errs towards more tokens for Chinese and fewer for code.
std::size_t estimate_tokens(std::string_view text);
// A message: its content, the tool calls and results it carries, and a little for its frame.
std::size_t estimate_message_tokens(const ChatMessage& message);

// The messages of one request, taken from a conversation.
struct RequestMessages {
  std::vector<ChatMessage> messages;  // what is sent, oldest first
  std::size_t left_out = 0;           // the oldest messages of the conversation not sent
};

// Every request's earlier messages: of `conversation` (oldest first), the newest
// whole turns (from a user message on) that fit `budget` tokens beside `reserved`
// (the system prompt, the current message and what goes with it). Failed replies are
// never sent; a reply's kept tool calls go before it in chat-completions form (an
// assistant message with `tool_calls`, then a `tool` message per call); a question the
// assistant asked goes as an assistant message.
RequestMessages request_messages(const std::vector<ChatMessage>& conversation, long long budget,
                                 std::size_t reserved);

// The first message of the newest part of `conversation` that can fit `budget`
// tokens: callers that copy a long conversation copy only from here.
std::size_t newest_within(const std::vector<ChatMessage>& conversation, long long budget);

// Whether a failure is a server saying the request is longer than the model's context.
bool context_too_long(const Failure& failure);

}  // namespace quindle::engine
