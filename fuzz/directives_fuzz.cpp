// Reply texts straight from a model: directives and ask blocks must never crash,
// and every directive carried out or refused must be logged exactly once.
#include "core/agent/agent.h"
#include "core/agent/directives.h"
#include "core/base/json.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using quindle::directives::Toolbox;

struct Recording {
  std::size_t calls = 0;
  std::size_t questions = 0;
  bool answer = false;

  Toolbox toolbox() {
    Toolbox box;
    auto tool = [this](const std::string& argument) {
      ++calls;
      return "result of " + argument;
    };
    box.run_cmd = tool;
    box.run_powershell = tool;
    box.read_file = tool;
    box.list_dir = tool;
    box.calc = tool;
    box.write_file = [this](const std::string& path, const std::string& content) {
      ++calls;
      return "WROTE " + path + " (" + std::to_string(content.size()) + " bytes)";
    };
    // Some paths "exist" so the overwrite guard is exercised without touching the disk.
    box.file_exists_nonempty = [](const std::string& path) { return path.size() % 2 == 1; };
    box.notice = [](const quindle::ConsentRequest&) {};
    return box;
  }

  quindle::ConsentFn consent() {
    return [this](const quindle::ConsentRequest&) {
      ++questions;
      answer = !answer;
      return answer;
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Recording recording;
  const auto [processed, log] =
      quindle::directives::parse_directives(text, recording.consent(), recording.toolbox());
  // Each refusal answers one question; everything else in the log is one tool run.
  std::size_t refusals = 0;
  for (const auto& [name, result] : log) {
    if (result.rfind("BLOCKED_BY_USER", 0) == 0) ++refusals;
  }
  if (log.size() != recording.calls + refusals || refusals > recording.questions) std::abort();
  if (text.find('!') == std::string::npos && (processed != text || !log.empty())) std::abort();

  const auto block = quindle::agent::parse_ask(text);
  if (!block.question && !block.options.empty()) std::abort();

  if (const auto args = quindle::jsonutil::parse(text)) {
    Recording native;
    for (const char* name : {"run_cmd", "run_powershell", "write_file", "read_file", "list_dir", "calc", "x"}) {
      quindle::directives::execute_tool(name, *args, native.consent(), native.toolbox());
    }
  }
  return 0;
}
