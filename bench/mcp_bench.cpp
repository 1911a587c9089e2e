// Tool-server calls: 200 `echo` calls through the program's client (session, server
// set, result shaping) against the same calls from a minimal direct JSON-RPC client
// on the same server, in one run (goal: at most 1.2x the direct client); and the
// peak memory of one 50 MB result (goal: at most 2x the result).
// The server is the project's scripted fake (build the tests first).
#include "core/agent/mcp/servers.h"
#include "core/platform/child.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

using namespace quindle;
using namespace quindle::mcp;

const std::string kFake = QUINDLE_BENCH_BINARY_DIR "/mcp_fake_server";
constexpr int kCalls = 200;

// The name becomes the prefix of the lookups below: server "f" with tool "echo" is found as
// "f__echo".
ServerConfig fake(std::vector<std::string> args) {
  ServerConfig server;
  server.name = "f";
  server.command = kFake;
  server.args = std::move(args);
  server.approve_always = true;
  return server;
}

// The result of start_all is not looked at here, so callers learn of a failed start from an empty
// find_tool. The returned pointer owns the server set and has to outlive every call made through
// it.
std::unique_ptr<Servers> start(ServerConfig server, std::size_t max_message = kMaxMessageBytes) {
  Servers::Options options;
  options.base_dir = std::filesystem::temp_directory_path() / "quindle-mcp-bench";
  options.max_message_bytes = max_message;
  auto servers = std::make_unique<Servers>(options);
  Config config;
  config.servers = {std::move(server)};
  servers->configure(config);
  servers->start_all();
  return servers;
}

// Starting the server and finding the tool stay outside the timed loop, so an iteration measures
// 200 calls and nothing of the start.
void EchoThroughClient(benchmark::State& state) {
  auto servers = start(fake({"previous"}));
  const auto tool = servers->find_tool("f__echo");
  if (!tool) {
    state.SkipWithError("the fake server did not start (build mcp_fake_server)");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto outcome = servers->call(*tool, {{"text", "call " + std::to_string(i)}}, {});
      benchmark::DoNotOptimize(outcome);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// Takes the next line read as the answer to the line just written, without comparing ids. That
// holds only while the server sends exactly one line per request.
void EchoDirect(benchmark::State& state) {
  std::string error;
  auto child = child::Child::start({kFake, "previous"}, {}, error);
  if (!child) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string line;
  const auto exchange = [&](const json& message) {
    child->write(message.dump() + "\n", std::chrono::seconds(10));
    child->read_line(line, 1 << 24);
    // With exceptions turned off, a line that is not JSON gives a discarded value instead of
    // throwing.
    return json::parse(line, nullptr, false);
  };
  // The handshake takes id 0 before timing begins; calls count on from 1 across iterations, so no
  // id repeats within the session.
  exchange({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
  long long id = 1;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto answer = exchange({{"jsonrpc", "2.0"},
                              {"id", id++},
                              {"method", "tools/call"},
                              {"params", {{"name", "echo"}, {"arguments", {{"text", "call " + std::to_string(i)}}}}}});
      benchmark::DoNotOptimize(answer);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  child->end(std::chrono::milliseconds(500));
}

// The field must include its colon, since keys are read as whole words such as "VmRSS:". Gives 0
// when the field is absent or the file cannot be opened.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == field) {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

void FiftyMegabyteResult(benchmark::State& state) {
  constexpr long long kResult = 50ll << 20;
  // The result is 52,428,800 bytes; the 64 MiB message limit leaves room for the JSON around it.
  auto servers = start(fake({"big-result", std::to_string(kResult)}), 64u << 20);
  const auto tool = servers->find_tool("f__echo");
  if (!tool) {
    state.SkipWithError("the fake server did not start (build mcp_fake_server)");
    return;
  }
  double ratio = 0;
  for (auto _ : state) {
    // The temporary stream closes at the end of this statement, so the reset has reached the
    // kernel before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const long before = status_kib("VmRSS:");
    auto outcome = servers->call(*tool, json::object(), {});
    benchmark::DoNotOptimize(outcome);
    const long peak = status_kib("VmHWM:");
    // Growth over the baseline, from KiB to bytes: 10,240 before and 112,640 at the peak give
    // 104,857,600 bytes, a ratio of 2.0. Each iteration overwrites the last, so the counter shows
    // the final one.
    ratio = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(kResult);
  }
  state.counters["peak_over_result"] = ratio;
}

BENCHMARK(EchoThroughClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(EchoDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FiftyMegabyteResult)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
