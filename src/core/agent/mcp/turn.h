// What one agent turn needs of the tool servers: the tools offered to the model
// (native tool entries or the `!mcp` directive in the system prompt), and each call
// carried out behind the user's consent, with its progress and images passed on.
#pragma once

#include "core/agent/mcp/servers.h"
#include "core/base/records.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::mcp {

enum class ConsentAnswer {
  no,        // refused (also: no answer, end of input, Escape)
  once,      // this call only
  for_task,  // this tool for the rest of the task (desktop) or topic (console) in this run
};

struct ConsentRequest {
  std::string server;
  std::string tool;
  std::string question;  // consent_question(): server, tool, arguments in full, hints
  // The same parts for a front end that lays them out itself.
  std::string arguments;  // consent_arguments()
  ToolHints hints;
};

using ConsentAsk = std::function<ConsentAnswer(const ConsentRequest& request)>;

struct TurnTools {
  Servers* servers = nullptr;
  Grants* grants = nullptr;  // where "for this task" answers go
  ConsentAsk ask;            // empty: every call that needs consent is refused
  // Each call as it is about to be asked for or run (both the native and the `!mcp`
  // form), on the turn's thread.
  std::function<void(const ExposedTool& tool, const json& arguments)> on_call;
  // Progress of a running call ("2/5"), from a transport thread.
  std::function<void(const ExposedTool& tool, const std::string& progress)> on_progress;
  // Images a result carried, for the user's eyes.
  std::function<void(const ExposedTool& tool, const std::vector<Image>& images)> on_images;
  const StopSignal* stop = nullptr;
  std::size_t result_limit = kDefaultResultLimit;
  // The tools of this turn, read once at its start.
  std::vector<ExposedTool> tools;

  const ExposedTool* find(std::string_view exposed) const;
  const ExposedTool* find(std::string_view server, std::string_view tool) const;
};

// Chat-completions tool entries ({"type": "function", "function": {...}}) for the tools.
json openai_tool_entries(const std::vector<ExposedTool>& tools);

// The system prompt's addition for models on the text protocol: the `!mcp` directive
// and the tools with their arguments. Empty without tools.
std::string directive_prompt(const std::vector<ExposedTool>& tools, Lang lang);

// Asks when the call needs consent (a "for this task" answer is remembered), then
// calls. Returns the text the model reads: the shaped result, an "ERR: " text, or
// kRefusalText.
std::string call_tool(const TurnTools& turn, const ExposedTool& tool, const json& arguments);

// A `!mcp <server> <tool> <JSON arguments>` line (trimmed). nullopt when the line is
// not one; `error` set when it is one that cannot be used (bad JSON).
struct DirectiveCall {
  std::string server;
  std::string tool;
  json arguments = json::object();
  std::string error;
};
std::optional<DirectiveCall> parse_directive(std::string_view trimmed_line);

}  // namespace quindle::mcp
