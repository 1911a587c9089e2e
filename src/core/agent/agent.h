// The agent loop: one user prompt in, one final reply out, with model rounds,
// native tool calls, ask blocks and directives in between.
#pragma once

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
  ConsentFn ask;  // empty: the console consent prompt
  AskFn ask_q;    // empty: questions are not asked
  StopSignal* stop = nullptr;
  ResponseHolder* resp_holder = nullptr;
  ModelCaller call_model;  // empty: the engine for the model's back end
};

struct RunResult {
  std::string text;
  ToolLog log;
};

inline constexpr int kMaxRounds = 8;

RunResult run(const ModelConfig& model_cfg, const std::vector<ChatMessage>& history, const std::string& prompt,
              bool agent_mode, const std::string& lang, const RunOptions& options = {});

struct AskBlock {
  std::optional<std::string> question;
  std::vector<std::string> options;
  std::string rest;
};

// Finds the ask block(s) of a reply.
AskBlock parse_ask(const std::string& text);

// The console asker.
std::string ask_question(const std::string& prompt, const std::vector<std::string>& options,
                         const std::string& note = "");

}  // namespace quindle::agent
