// Searching every task of an account: 2,000 tasks holding 60 MB of text. Paired in
// one run with a plain byte scan of the same text (the floor a search can reach
// without an index), the copy the window makes before the worker starts (the only
// part on the UI thread), the first results and all of them.
#include "core/state/search.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace search = quindle::search;
using quindle::ChatMessage;
using quindle::json;

constexpr int kTasks = 2000;
constexpr int kMessagesPerTask = 20;
constexpr std::size_t kMessageBytes = 1500;  // 2,000 × 20 × 1.5 KB = 60 MB

struct Task {
  std::string id;
  std::string name;
  std::vector<ChatMessage> messages;
};

// Mixed English and Chinese prose; one message in a hundred holds the word looked for.
const std::vector<Task>& tasks() {
  static const std::vector<Task> all = [] {
    const std::string english = "The quarterly report lists revenue, costs and three open risks for the team. ";
    const std::string chinese = "季度报告列出了收入、成本以及团队面临的三个风险。";
    std::vector<Task> out;
    int n = 0;
    for (int t = 0; t < kTasks; ++t) {
      Task task{"t" + std::to_string(t), "Task " + std::to_string(t), {}};
      for (int m = 0; m < kMessagesPerTask; ++m, ++n) {
        std::string text;
        while (text.size() < kMessageBytes) text += (n + text.size()) % 3 == 0 ? chinese : english;
        if (n % 100 == 7) text.insert(text.size() / 2, " Zephyrine 搜索 ");
        char ts[32];
        std::snprintf(ts, sizeof ts, "2026-%02d-%02d %02d:%02d:00", 1 + n % 12, 1 + n % 28, n % 24, n % 60);
        task.messages.push_back(json{{"role", m % 2 ? "assistant" : "user"}, {"content", text}, {"ts", ts},
                                     {"id", "m" + std::to_string(m + 1)}});
      }
      out.push_back(std::move(task));
    }
    return out;
  }();
  return all;
}

std::vector<search::Document> snapshot() {
  std::vector<search::Document> documents;
  for (const Task& task : tasks()) search::add_task(documents, task.id, task.name, task.messages);
  return documents;
}

// The floor: memmem-like scanning of every message for the bytes of the word.
void BM_PlainByteScan(benchmark::State& state) {
  const std::vector<search::Document> documents = snapshot();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const search::Document& d : documents) found += d.text.find("Zephyrine") != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PlainByteScan)->Unit(benchmark::kMillisecond);

// What the window does on its own thread before the worker runs.
void BM_WindowSnapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(snapshot());
}
BENCHMARK(BM_WindowSnapshot)->Unit(benchmark::kMillisecond);

// The worker: time to the first batch and to the end, reported as counters.
void run_worker(benchmark::State& state, const std::string& query) {
  search::Worker worker;
  double first_ms = 0;
  double all_ms = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    std::vector<search::Document> documents = snapshot();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool first = true;
    const auto start = std::chrono::steady_clock::now();
    hits = 0;
    worker.start(search::parse(query), std::move(documents), [&](std::vector<search::Hit> batch, bool last) {
      std::lock_guard lock(mutex);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (first && !batch.empty()) {
        first_ms += ms;
        first = false;
      }
      hits += batch.size();
      if (last) {
        all_ms += ms;
        done = true;
        cv.notify_all();
      }
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
  state.counters["first_ms"] = benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
  state.counters["all_ms"] = benchmark::Counter(all_ms, benchmark::Counter::kAvgIterations);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchLatinWord(benchmark::State& state) { run_worker(state, "ZEPHYRINE"); }
BENCHMARK(BM_SearchLatinWord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchChineseWord(benchmark::State& state) { run_worker(state, "搜索"); }
BENCHMARK(BM_SearchChineseWord)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
