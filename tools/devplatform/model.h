// A scripted chat-completions model: recognisable prompts get tool calls, a tool
// result gets a short summary, anything else a friendly echo. Enough to show
// reasoning, output and native tool calls end to end without an outside server.
#pragma once

#include "core/base/json.h"

#include <string>
#include <vector>

namespace quindle::devplatform {

inline constexpr const char* MODEL_ID = "quindle-dev";

struct ScriptedCall {
  std::string id;
  std::string name;
  json arguments;
};

struct ScriptedTurn {
  std::string reasoning;
  std::string content;
  std::vector<ScriptedCall> calls;
  int completion_tokens = 0;
};

// What the model answers to a chat-completions request body.
ScriptedTurn script_turn(const json& request);

// The turn as server-sent events ("data: {...}\n\n" each, "data: [DONE]\n\n" last).
std::vector<std::string> stream_events(const ScriptedTurn& turn, bool include_usage);

// The turn as one non-streamed response object.
json blocking_reply(const ScriptedTurn& turn);

// {"object": "list", "data": [the model]}
json model_list();

}  // namespace quindle::devplatform
