// Agent-mode rounds: directives in reply text, native tool dispatch, consent.
#pragma once

#include "core/agent/calc.h"
#include "core/base/records.h"
#include "core/agent/tools.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quindle::directives {

using ToolFn = std::function<std::string(const std::string& argument)>;
// Told before a consent question is asked (the console prints a notice).
using NoticeFn = std::function<void(const ConsentRequest& request)>;

// The tools directives and native calls run, and where consent notices go. The
// defaults are the real local tools and no notices; the console shows notices,
// tests and the fuzzer put recorders in place of the tools.
struct Toolbox {
  ToolFn run_cmd = [](const std::string& command) { return tools::run_cmd(command); };
  ToolFn run_powershell = [](const std::string& script) { return tools::run_powershell(script); };
  ToolFn read_file = [](const std::string& path) { return tools::read_file(path); };
  ToolFn list_dir = [](const std::string& path) { return tools::list_dir(path); };
  ToolFn calc = [](const std::string& expression) { return tools::calc(expression); };
  std::function<std::string(const std::string& path, const std::string& content)> write_file =
      [](const std::string& path, const std::string& content) { return tools::write_file(path, content); };
  std::function<bool(const std::string& path)> file_exists_nonempty =
      [](const std::string& path) { return tools::file_exists_nonempty(path); };
  NoticeFn notice;  // told before each consent question; empty: nobody
  // "!mcp <server> <tool> <JSON>": the whole argument in, the text for the model out
  // (mcp::kRefusalText when the user refused). Empty without tool servers: such a
  // line is then plain text, as any unknown directive.
  ToolFn mcp;
};

// `ask` is the caller's consent function (the console prompt, a dialog, a test's
// fake); an empty one refuses.

// Whether the line, trimmed, starts a directive that agent mode would carry out.
bool is_directive(std::string_view line);

// Runs one native tool call and returns its result text.
std::string execute_tool(const std::string& name, const json& args, const ConsentFn& ask,
                         const Toolbox& toolbox = {});

// What a directive ran with, beside its log entry: its arguments and how long it took.
struct ActionDetail {
  json arguments = json::object();
  long long ms = 0;
};

// Carries out every directive in a reply: (processed text, (name, result) pairs). With
// `details`, each action's arguments and time in the log's order.
std::pair<std::string, ToolLog> parse_directives(const std::string& text, const ConsentFn& ask,
                                                 const Toolbox& toolbox = {},
                                                 std::vector<ActionDetail>* details = nullptr);

// A "!cmd " or "!ps " directive behind the destructive check: (header line, result).
// `tag` is "cmd" or "ps"; `runner` runs the command when it may run.
std::pair<std::string, std::string> guard_command(const std::string& cmd, const ToolFn& runner, const std::string& tag,
                                               const ConsentFn& ask, const NoticeFn& notice = {});

// The text a native argument value stands for: texts as they are, numbers in decimal,
// true/false, null as the empty text, lists and objects as compact JSON.
std::string argument_text(const json& value);

}  // namespace quindle::directives
