// A request of a 2,000-message task within the default context budget: picking the
// newest turns that fit, and what a desktop send copies of the task, against copying
// the whole task (what a send did before there was a budget).
#include "core/engine/context_budget.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace quindle;

// 2,000 messages of about 240 bytes, every tenth reply with a tool call kept with it.
const std::vector<ChatMessage>& task() {
  static const std::vector<ChatMessage> messages = [] {
    std::vector<ChatMessage> out;
    for (int i = 0; i < 1000; ++i) {
      out.push_back(make_message("user", "question " + std::to_string(i) + " 请总结这一段。" + std::string(200, 'q')));
      ChatMessage reply = make_message("assistant", "answer " + std::to_string(i) + " " + std::string(220, 'a'));
      if (i % 10 == 0) {
        ToolRecord record{"c" + std::to_string(i), "cmd", {{"command", "ls -la"}}, std::string(600, 'o'),
                          ToolEnding::done, 12};
        reply["tools"] = json::array({record.to_json()});
      }
      out.push_back(std::move(reply));
    }
    return out;
  }();
  return messages;
}

void BM_RequestWithinBudget(benchmark::State& state) {
  for (auto _ : state) {
    engine::RequestMessages request = engine::request_messages(task(), engine::DEFAULT_CONTEXT_TOKENS, 3000);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_RequestWithinBudget)->Unit(benchmark::kMillisecond);

// What a desktop send copies on the window's thread.
void BM_SendCopiesTheSendablePart(benchmark::State& state) {
  for (auto _ : state) {
    const auto& all = task();
    std::vector<ChatMessage> copy(all.begin() + static_cast<std::ptrdiff_t>(
                                                    engine::newest_within(all, engine::DEFAULT_CONTEXT_TOKENS)),
                                  all.end());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SendCopiesTheSendablePart)->Unit(benchmark::kMillisecond);

// The reference: the whole task copied, as every send did before.
void BM_WholeTaskCopied(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<ChatMessage> copy = task();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_WholeTaskCopied)->Unit(benchmark::kMillisecond);

}  // namespace
