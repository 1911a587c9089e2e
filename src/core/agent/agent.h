// The agent loop: one user prompt in, one final reply out, with model rounds,
// native tool calls, ask blocks and directives in between.
#pragma once

#include "core/agent/directives.h"
#include "core/agent/mcp/turn.h"
#include "core/base/records.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quindle::agent {

// One model round: the whole message list in, the model's reply out. Tests stand a
// scripted back end in through this; by default the engine is called.
using ModelCaller = std::function<EngineReply(const std::vector<ChatMessage>& messages)>;

struct RunOptions {
  std::string context;
  EventSink on_event;
  directives::NoticeFn notice;  // the consent notices; empty: shown nowhere
  // Stop: ends the streaming reply, running commands and model programs; the turn
  // then ends with its stop mark and nothing after it runs.
  StopSignal* stop = nullptr;
  ResponseHolder* resp_holder = nullptr;
  ModelCaller call_model;  // empty: the engine for the model's back end
  // Agent mode: the user's tool servers for this turn (their tools offered next to
  // ours, calls behind their own consent). Null or without tools: as if none.
  const mcp::TurnTools* tool_servers = nullptr;
};

struct RunResult {
  std::string text;
  ToolLog log;
  bool stopped = false;
  Failure failure;  // set when the turn's reply is a failure
};

inline constexpr int MAX_ROUNDS = 8;

// `ask` is the consent function for destructive commands and overwrites; `ask_q`
// answers ask blocks (an empty one drops them: the question is not asked).
RunResult run(const ModelConfig& model_cfg, const std::vector<ChatMessage>& history, const std::string& prompt,
              bool agent_mode, Lang lang, const ConsentFn& ask, const AskFn& ask_q,
              const RunOptions& options = {});

struct AskBlock {
  std::optional<std::string> question;
  std::vector<std::string> options;
  std::string rest;
};

// Finds the ask block(s) of a reply.
AskBlock parse_ask(const std::string& text);

}  // namespace quindle::agent
