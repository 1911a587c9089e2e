/*
 * Connects a model's turn to the tool servers, for models that take a tool list and for those that
 * write a text line. openai_tool_entries and directive_prompt announce the tools in the two
 * styles; a call comes back as an exposed name or as a line for parse_directive, and the matching
 * find() turns it into an ExposedTool. call_tool then asks for consent where needed, runs the call
 * and returns text for the model, refusals and failures included.
 */
#include "core/agent/mcp/turn.h"

#include "core/base/text.h"

namespace quindle::mcp {

namespace {

// The trailing space is part of the match: "!mcp" alone is ordinary text, while "!mcp " with
// nothing after it is a faulty directive. The wording in directive_prompt must stay in step with
// this.
constexpr std::string_view kDirective = "!mcp ";
// A tool's schema in the system prompt is cut here; the model still gets the gist.
constexpr std::size_t kSchemaInPrompt = 600;
// Applies to the directive prompt; openai_tool_entries passes descriptions and schemas uncut.
constexpr std::size_t kDescriptionInPrompt = 300;

}  // namespace

// Returns the first match, or null. The pointer refers into `tools` and holds only while that
// element stays in place.
const ExposedTool* TurnTools::find(std::string_view exposed) const {
  for (const auto& tool : tools) {
    if (tool.name == exposed) return &tool;
  }
  return nullptr;
}

const ExposedTool* TurnTools::find(std::string_view server, std::string_view tool) const {
  for (const auto& t : tools) {
    if (t.server == server && t.tool.name == tool) return &t;
  }
  return nullptr;
}

json openai_tool_entries(const std::vector<ExposedTool>& tools) {
  json entries = json::array();
  for (const auto& tool : tools) {
    std::string description = tool.tool.description.empty() ? tool.tool.title : tool.tool.description;
    description = "[" + tool.server + "] " + description;
    json parameters = tool.tool.input_schema;
    // A schema that is not an object is replaced, so null becomes {"type": "object"}; an object
    // schema that lacks a type gains one and keeps its other members.
    if (!parameters.is_object()) parameters = json::object();
    if (!parameters.contains("type")) parameters["type"] = "object";
    entries.push_back({{"type", "function"},
                       {"function", {{"name", tool.name}, {"description", description}, {"parameters", parameters}}}});
  }
  return entries;
}

std::string directive_prompt(const std::vector<ExposedTool>& tools, Lang lang) {
  if (tools.empty()) return {};
  // Any language other than "en" gets the Chinese wording.
  const bool zh = lang != "en";
  std::string prompt = zh ? "\n\n【工具服务器（MCP）】需要调用下列工具时，单独一行写：\n"
                            "!mcp <服务器> <工具> <JSON 参数>\n"
                            "例如：!mcp files read_text_file {\"path\": \"C:/a.txt\"}\n"
                            "结果会在下一条消息中返回。可用工具：\n"
                          : "\n\n[Tool servers (MCP)] To call one of these tools, write on a line of its own:\n"
                            "!mcp <server> <tool> <JSON arguments>\n"
                            "e.g. !mcp files read_text_file {\"path\": \"C:/a.txt\"}\n"
                            "The result comes back in the next message. Tools:\n";
  for (const auto& tool : tools) {
    prompt += "- " + tool.server + " " + tool.tool.name;
    const std::string description = text::cut(tool.tool.description, kDescriptionInPrompt);
    if (!description.empty()) prompt += ": " + description;
    if (const json* properties = jsonutil::get_member(tool.tool.input_schema, "properties");
        properties && properties->is_object() && !properties->empty()) {
      // The cut may fall in the middle of the JSON. That does no harm to parsing, as this text is
      // for the model to read.
      prompt += (zh ? " 参数：" : " Arguments: ") + text::cut(jsonutil::dump_readable(*properties), kSchemaInPrompt);
    }
    prompt += "\n";
  }
  return prompt;
}

std::string call_tool(const TurnTools& turn, const ExposedTool& tool, const json& arguments) {
  if (!turn.servers) return "ERR: no tool servers are running";
  static const Grants kNone;
  const Grants& grants = turn.grants ? *turn.grants : kNone;
  // Fires before consent is settled, so it also reports calls the user then refuses.
  if (turn.on_call) turn.on_call(tool, arguments);
  if (turn.servers->consent_needed(tool, grants)) {
    ConsentRequest request;
    request.server = tool.server;
    request.tool = tool.tool.name;
    request.hints = {tool.tool.read_only, tool.tool.destructive};
    request.question = consent_question(tool.server, tool.tool.name, arguments, request.hints);
    request.arguments = consent_arguments(arguments);
    // With nobody to ask, a call that needs consent is refused.
    const ConsentAnswer answer = turn.ask ? turn.ask(request) : ConsentAnswer::no;
    if (answer == ConsentAnswer::no) return std::string(kRefusalText);
    // The grant is stored where consent_needed looks on the next call. Without a grants object the
    // answer covers this call alone.
    if (answer == ConsentAnswer::for_task && turn.grants) turn.grants->grant(tool.server, tool.tool.name);
  }
  CallOptions options;
  options.stop = turn.stop;
  options.result_limit = turn.result_limit;
  if (turn.on_progress) {
    // Captures by reference, so the callback must not be used after call_tool returns.
    options.on_progress = [&turn, &tool](const std::string& progress) { turn.on_progress(tool, progress); };
  }
  CallOutcome outcome = turn.servers->call(tool, arguments, options);
  if (!outcome.result.images.empty() && turn.on_images) turn.on_images(tool, outcome.result.images);
  // A member of a local is not moved implicitly on return; the explicit move spares a copy of a
  // possibly large text.
  return std::move(outcome.result.text);
}

// No value means the line is not a directive; a value with `error` set means it is one but cannot
// be run. "!mcp files read {"path": "a b"}" gives server files, tool read and the object intact,
// because two words are split off and the rest is kept whole.
std::optional<DirectiveCall> parse_directive(std::string_view line) {
  if (line.substr(0, kDirective.size()) != kDirective) return std::nullopt;
  std::string_view rest = line.substr(kDirective.size());
  DirectiveCall call;
  const auto next_word = [&rest]() {
    const std::string trimmed = text::trim(rest);
    const std::size_t end = trimmed.find_first_of(" \t");
    std::string word = trimmed.substr(0, end);
    std::string remainder = end == std::string::npos ? std::string() : trimmed.substr(end);
    return std::pair{word, remainder};
  };
  auto [server, after_server] = next_word();
  // `rest` is a view, and after_server lives to the end of the function, so the second next_word()
  // reads valid text.
  rest = after_server;
  auto [tool, after_tool] = next_word();
  call.server = server;
  call.tool = tool;
  const std::string json_text = text::trim(after_tool);
  if (call.server.empty() || call.tool.empty()) {
    call.error = "ERR: write !mcp <server> <tool> <JSON arguments>";
    return call;
  }
  // Without JSON text, call.arguments keeps its default and no error is set.
  if (!json_text.empty()) {
    auto parsed = jsonutil::parse(json_text);
    if (!parsed || !parsed->is_object()) {
      call.error = "ERR: the arguments of !mcp must be one JSON object on the same line";
      return call;
    }
    call.arguments = std::move(*parsed);
  }
  return call;
}

}  // namespace quindle::mcp
