// Recalling a topic that has grown to 1,000 transcripts of a few turns each, within
// the default budget: the cost should follow the budget, not the topic.
#include "core/state/config.h"
#include "core/state/history.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace history = quindle::history;

constexpr int kTranscripts = 1000;

// Builds the topic once per process; every iteration then loads it afresh.
const fs::path& topic_base() {
  static const fs::path base = [] {
    const fs::path dir = fs::temp_directory_path() / ("quindle-history-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const auto start = std::chrono::system_clock::now();
    const std::string system_text(600, 's');
    const std::string prompt = "Please summarise the quarterly report and list three risks. 请总结季度报告。";
    const std::string reply(900, 'r');
    for (int i = 0; i < kTranscripts; ++i) {
      const auto path = history::new_session(dir, "bench", system_text, start + std::chrono::seconds(i));
      for (int turn = 0; turn < 3; ++turn) {
        history::append_turn(path, "user", prompt);
        history::append_turn(path, "assistant", reply);
      }
    }
    return dir;
  }();
  return base;
}

void BM_LoadTopic1000(benchmark::State& state) {
  const fs::path& base = topic_base();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = history::load_topic(base, "bench", quindle::config::DEFAULT_RECALL_CHARS);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["transcripts"] = kTranscripts;
  state.counters["loaded_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadTopic1000)->Unit(benchmark::kMillisecond);

// Removes the topic folder when the process ends.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("quindle-history-bench-" + std::to_string(::getpid())), ec);
  }
} cleanup;

}  // namespace
