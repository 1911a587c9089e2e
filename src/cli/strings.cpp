#include "cli/strings.h"

#include <map>

namespace quindle::cli {

namespace {

struct Row {
  const char* zh;
  const char* en;
};

const std::map<std::string_view, Row>& table() {
  static const std::map<std::string_view, Row> rows = {
      {"prompt", {"你> ", "you> "}},
      {"bye", {"再见", "Goodbye"}},
      {"agent_on", {"[*] Agent 模式：开启", "[*] Agent mode: ON"}},
      {"agent_off", {"[*] Agent 模式：关闭", "[*] Agent mode: OFF"}},
      {"cleared", {"[*] 上下文与召回已清空", "[*] Context and recall cleared"}},
      {"ev_think", {"💭 思考: ", "💭 Thinking: "}},
      {"ev_tool", {"🔧 调用工具: ", "🔧 Tool call: "}},
      {"ev_result", {"↳ [%s]: ", "↳ [%s]: "}},
      {"ev_out", {"💬 ", "💬 "}},
  };
  return rows;
}

}  // namespace

std::string tr(std::string_view lang, std::string_view key) {
  const auto& rows = table();
  const auto it = rows.find(key);
  if (it == rows.end()) return std::string(key);
  return lang == "zh" ? it->second.zh : it->second.en;
}

}  // namespace quindle::cli
