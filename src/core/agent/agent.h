// The agent loop: one user prompt in, one final reply out, with model rounds,
// native tool calls, ask blocks and directives in between.
#pragma once

#include "core/agent/directives.h"
#include "core/agent/mcp/turn.h"
#include "core/base/attachment.h"
#include "core/base/records.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quindle::agent {

// One model round: the whole message list in, the model's reply out. Tests stand a
// scripted back end in through this; by default the engine is called.
using ModelCaller = std::function<EngineReply(const std::vector<ChatMessage>& messages)>;

// What one turn is asked.
// The quota count a turn took when it was let through (set by the conversation's gate).
struct Counted {
  std::string user;
  std::string scope;  // the model id
  std::string day;
};

struct Turn {
  ModelConfig model;
  std::vector<ChatMessage> history;  // earlier messages, passed on as they are
  std::string prompt;
  std::string context;  // recall context, placed before the prompt
  bool agent_mode = false;
  Lang lang;
  std::optional<Counted> counted = std::nullopt;
  // Files handed over with the prompt (kept in the store under `attachments_dir`).
  std::vector<Attachment> attachments{};
  std::filesystem::path attachments_dir{};
};

// What a front end lends a running turn.
struct Hooks {
  EventSink on_event;
  ConsentFn consent;            // destructive commands and overwrites; empty refuses
  AskFn ask;                    // questions of the model (ask blocks); empty drops them
  directives::NoticeFn notice;  // the lines shown before a consent question; empty: none
  // Stop: ends the streaming reply, running commands and model programs; the turn
  // then ends with its stop mark and nothing after it runs.
  StopSignal* stop = nullptr;
  ResponseHolder* response = nullptr;  // where a streaming reply publishes its open response
  // Agent mode: the user's tool servers for this turn (their tools offered next to
  // ours, calls behind their own consent). Null or without tools: as if none.
  const mcp::TurnTools* tool_servers = nullptr;
  // A failure in the program's words (its string table, the interface language);
  // empty: the raw detail.
  std::function<std::string(const Failure&)> word_failure;
  ModelCaller call_model;  // empty: the engine for the model's back end
};

struct RunResult {
  std::string text;
  ToolLog log;
  std::vector<ToolRecord> tools;  // every tool call of the turn, in order, kept with the reply
  bool stopped = false;
  Failure failure;  // set when the turn's reply is a failure; `text` is what it kept
  std::size_t left_out = 0;  // the oldest messages of the history the requests left out
  std::vector<std::string> notices;  // the model rounds' notices for the user
};

inline constexpr int MAX_ROUNDS = 8;

// Runs the turn's model rounds, with its tool calls, ask blocks and directives in
// between, on the calling thread. Each request holds the newest of the history that
// fits the model's context budget; a server that answers that it does not fit gets
// one more try at half the budget.
RunResult run(const Turn& turn, const Hooks& hooks);

struct AskBlock {
  std::optional<std::string> question;
  std::vector<std::string> options;
  std::string rest;
};

// Finds the ask block(s) of a reply.
AskBlock parse_ask(const std::string& text);

}  // namespace quindle::agent
