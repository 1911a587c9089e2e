// Peak memory of an agent turn whose command prints a large output: the model asks
// for run_cmd, the agent runs it, prints the result the way the console does (cut)
// and hands the text on in the tool message; the next round ends the turn. The turn
// runs in a child process so its peak RSS comes from wait4(), next to the peak of
// the command alone (the shell pipeline that prints it). Sizes in MB: 1, 100 and 200
// (pick one with --benchmark_filter=BM_CommandOutputTurn/200); a second variant
// gives the command as a directive in the model's reply text instead.
//
// Counters: output_mb, turn_maxrss_mb, ratio (turn peak / output size), command_maxrss_mb.
#include "core/agent/agent.h"
#include "core/base/text.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace quindle;

std::string command_for(long bytes) {
  return "yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c " + std::to_string(bytes);
}

long child_peak_kb(pid_t pid, int& status) {
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

// The model's second round saw the output: whole, or its head and tail with the size
// of what was left out between them.
bool saw_output(const std::string& content, long bytes) {
  if (content.find("[OK] the quick") == std::string::npos) return false;
  return content.size() >= static_cast<std::size_t>(bytes) + 5 ||
         content.find(" bytes of output left out ...]") != std::string::npos;
}

// Exit status 0 when the model's second round saw the output in the tool message (or,
// for a directive, in the tool results message).
int run_turn(long bytes, bool directive) {
  int round = 0;
  bool whole = false;
  agent::Hooks hooks;
  hooks.on_event = [](const Event& e) {
    if (e.kind == EventKind::tool_result) benchmark::DoNotOptimize(text::cut(e.text, 600));
  };
  hooks.call_model = [&](const std::vector<ChatMessage>& messages) {
    EngineReply reply;
    if (round++ == 0) {
      if (directive) {
        reply.text = "!cmd " + command_for(bytes);
      } else {
        ToolCall call;
        call.id = "c1";
        call.name = "run_cmd";
        call.arguments = {{"command", command_for(bytes)}};
        reply.tool_calls.push_back(std::move(call));
      }
    } else {
      whole = saw_output(messages.back()["content"].get_ref<const std::string&>(), bytes);
      reply.text = "done";
    }
    return reply;
  };
  ModelConfig model;
  model.type = model.backend = "openai";
  const agent::RunResult result = agent::run({model, {}, "go", "", true, "en"}, hooks);
  return whole && result.text == "done" ? 0 : 1;
}

void command_output_turn(benchmark::State& state, bool directive) {
  const long bytes = state.range(0) * 1000 * 1000;
  long turn_kb = 0, command_kb = 0;
  int turn_status = 0, command_status = 0;
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) std::_Exit(run_turn(bytes, directive));
    turn_kb = child_peak_kb(pid, turn_status);
    pid = ::fork();
    if (pid == 0) {
      const std::string command = command_for(bytes) + " >/dev/null";
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    command_kb = child_peak_kb(pid, command_status);
  }
  if (!WIFEXITED(turn_status) || WEXITSTATUS(turn_status) != 0) state.SkipWithError("the turn lost output");
  state.counters["output_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["turn_maxrss_mb"] = static_cast<double>(turn_kb) * 1024 / 1e6;
  state.counters["ratio"] = static_cast<double>(turn_kb) * 1024 / static_cast<double>(bytes);
  state.counters["command_maxrss_mb"] = static_cast<double>(command_kb) * 1024 / 1e6;
}
void BM_CommandOutputTurn(benchmark::State& state) { command_output_turn(state, false); }
void BM_CommandOutputDirective(benchmark::State& state) { command_output_turn(state, true); }
BENCHMARK(BM_CommandOutputTurn)->Arg(1)->Arg(100)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandOutputDirective)->Arg(1)->Arg(100)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
