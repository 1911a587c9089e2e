// A scripted chat-completions model: recognisable prompts get tool calls, a tool
// result gets a short summary, anything else a friendly echo. Enough to show
// reasoning, output and native tool calls end to end without an outside server.
#pragma once

#include "core/base/json.h"

#include <string>
#include <vector>

namespace quindle::devplatform {

inline constexpr const char* MODEL_ID = "quindle-dev";
// The answer to a prompt that mentions "markdown": one of each element a reply may hold.
inline constexpr const char* MARKDOWN_SAMPLE =
    "## Plan\n\n"
    "Some **bold**, *italic*, ~~old~~ and `inline code`; see [the site](https://quindle.example/docs).\n\n"
    "- first\n"
    "  - nested\n"
    "- [x] done\n\n"
    "> A quote.\n\n"
    "| Name | 数量 | Note |\n"
    "|:-----|-----:|:----:|\n"
    "| apple | 3 | 🍎 |\n"
    "| 梨 | 12 | ok |\n\n"
    "```sh\nls -l\n```\n"
    "---\n\n"
    "<script>alert(1)</script> stays text.\n";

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
