// looks_destructive runs on every command and script a model sends, before the
// user is asked anything, so it must stay cheap on long command lines.
#include "core/agent/tools.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

bool tools_result(const std::string& command) { return quindle::tools::looks_destructive(command).has_value(); }

std::string repeat(const std::string& piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

// A harmless command line: every pattern has to be tried over the whole text.
void BM_HarmlessCommand(benchmark::State& state) {
  const std::string command =
      repeat("echo building module && type config.txt | findstr /i model && dir /b src\\*.cpp; ",
             static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tools_result(command));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(command.size()));
}

// Many "find" words without a bar or semicolon: the lazy find ... -delete pattern
// scans ahead from each of them.
void BM_ManyFindWords(benchmark::State& state) {
  const std::string command = repeat("find . -name x ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tools_result(command));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(command.size()));
}

// A destructive command at the end of a long line.
void BM_DestructiveAtTheEnd(benchmark::State& state) {
  const std::string command =
      repeat("echo hello world && ", static_cast<std::size_t>(state.range(0))) + "rm -rf build";
  for (auto _ : state) benchmark::DoNotOptimize(tools_result(command));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(command.size()));
}

}  // namespace

BENCHMARK(BM_HarmlessCommand)->Arg(200)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_ManyFindWords)->Arg(200)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_DestructiveAtTheEnd)->Arg(4 << 10);
