/*
 * Keeps the fixed texts and the tool schema as constants built once, during static initialization,
 * with the schema put together by a helper from small JSON pieces. Initializers in other source
 * files must not read these constants, because the order between source files is not fixed.
 */
#include "core/engine/prompts.h"

namespace quindle::engine {

const std::map<std::string, std::string> SYS_PROMPT = {
    {"zh",
     "你是 Quindle 的 AI 助手。请用简体中文和用户自然地交流。当你需要运行命令或处理文件时，使用提供的工具来完成，"
     "并如实说明工具的真实结果，不要编造任何内容。\n"
     "如果不确定用户想要什么，可以主动向用户提问来灵活调整策略。用下面的格式发起提问（最多 4 个选项，用户也可以自己输入答案）：\n"
     "!ask\n"
     "q: 你更想用哪种方案？\n"
     "opt: 方案A（快速）\n"
     "opt: 方案B（稳妥）\n"
     "opt: 方案C（省成本）"},
    {"en",
     "You are the AI assistant of Quindle. Talk with the user naturally. When you need to run commands or handle "
     "files, use the provided tools and report their real results honestly\u2014do not make anything up.\n"
     "If you are unsure what the user wants, you may ask the user a question to adjust your strategy. Use this "
     "format (up to 4 options; the user can also type their own answer):\n"
     "!ask\n"
     "q: Which approach do you prefer?\n"
     "opt: Option A (fast)\n"
     "opt: Option B (safe)\n"
     "opt: Option C (cheap)"},
};

namespace {

// Every listed name becomes a string property and is also required, so optional or non-string
// parameters cannot be expressed here. For write_file, the list path, content yields two string
// properties and a required array holding both names in that order.
json tool(const char* name, const char* description, std::initializer_list<const char*> properties) {
  json props = json::object();
  json required = json::array();
  for (const char* p : properties) {
    props[p] = {{"type", "string"}};
    required.push_back(p);
  }
  json parameters = json::object();
  parameters["type"] = "object";
  parameters["properties"] = props;
  parameters["required"] = required;
  json function = json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = parameters;
  json entry = json::object();
  entry["type"] = "function";
  entry["function"] = function;
  return entry;
}

json build_tools() {
  return json::array({
      tool("run_cmd", "Run a Windows CMD command", {"command"}),
      tool("run_powershell", "Run a PowerShell script", {"script"}),
      tool("write_file", "Write text content to a file path", {"path", "content"}),
      tool("read_file", "Read a file path", {"path"}),
      tool("list_dir", "List a directory", {"path"}),
      tool("calc", "Evaluate a math expression", {"expression"}),
  });
}

}  // namespace

const json TOOLS_OPENAI = build_tools();

const std::string& system_prompt(Lang lang) {
  // at() throws on a missing key, so both codes chosen here must stay in SYS_PROMPT; the returned
  // reference points into that map, not to a copy.
  return SYS_PROMPT.at(lang == Lang::en ? "en" : "zh");
}

std::string stop_mark(Lang lang) {
  // The two newlines set the mark off as its own paragraph after the reply text.
  return lang == Lang::zh ? "\n\n[⏹ 已中断]" : "\n\n[⏹ stopped]";
}

}  // namespace quindle::engine
