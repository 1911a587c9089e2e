// Relays a long streamed reply from a loopback server through openai_stream_reply
// into a file, next to `curl -N` fetching the same stream into a file. Each side runs
// in a child process so its CPU time and peak memory come from wait4().
//
// Counters: client_cpu_s, curl_cpu_s, cpu_ratio (client / curl), client_maxrss_kb,
// curl_maxrss_kb. Run with two stream lengths to see that memory does not grow.
#include "core/engine/openai.h"
#include "stream_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

using namespace quindle;

constexpr const char* kPiece = "tok ";  // every event carries this output piece

// The whole response: status line, headers, then one HTTP chunk per event.
std::string build_stream(long events) {
  // The blank line at the end closes the event; without it the next data line would join this one.
  std::string event = std::string("data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                                  "\"delta\":{\"content\":\"") + kPiece + "\"},\"finish_reason\":null}]}\n\n";
  char size[16];
  // A chunk's size line counts its payload in hex, without the CRLF that follows the payload. The
  // 14 bytes of the [DONE] event below therefore become "e".
  std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  const std::string chunk = size + event + "\r\n";
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n";
  // Reserving up front avoids regrowing a very large string; the spare 64 bytes cover the 24 of
  // the closing chunks.
  out.reserve(out.size() + chunk.size() * events + 64);
  for (long i = 0; i < events; ++i) out += chunk;
  const std::string done = "data: [DONE]\n\n";
  std::snprintf(size, sizeof size, "%zx\r\n", done.size());
  // The zero-sized chunk ends the body.
  out += size + done + "\r\n0\r\n\r\n";
  return out;
}

struct Usage {
  double cpu = 0;
  long maxrss_kb = 0;
  int status = -1;
};

Usage wait_child(pid_t pid) {
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Usage u;
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.maxrss_kb = ru.ru_maxrss;
  u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return u;
}

Usage run_client(const std::string& url, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    FILE* out = std::fopen(path.c_str(), "wb");
    ModelConfig model;
    model.type = "openai";
    model.base_url = url;
    model.model = "bench";
    // Only output text reaches the file, so its size can be checked against the pieces sent.
    EventSink sink = [out](const Event& e) {
      if (e.kind == EventKind::out) std::fwrite(e.text.data(), 1, e.text.size(), out);
    };
    const EngineReply reply =
        engine::openai_stream_reply(model, {make_message("user", "go")}, false, "en", sink, nullptr, nullptr);
    // Closing must come before _Exit, which does not flush stdio buffers and would lose the tail
    // of the file.
    std::fclose(out);
    // A reply that begins with "[error]" is turned into exit status 1, the only way the parent
    // hears of it.
    std::_Exit(reply.text.rfind("[error]", 0) == 0 ? 1 : 0);
  }
  return wait_child(pid);
}

Usage run_curl(const std::string& url, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string target = url + "/chat/completions";
    ::execlp("curl", "curl", "-sSN", "-o", path.c_str(), "-H", "Content-Type: application/json", "-H",
             "Accept: text/event-stream", "--data-binary", "{\"model\":\"bench\",\"stream\":true}", target.c_str(),
             static_cast<char*>(nullptr));
    // Reached only when curl could not be executed.
    std::_Exit(127);
  }
  return wait_child(pid);
}

// A missing file gives -1, which never equals an expected size.
long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void BM_RelayStream(benchmark::State& state) {
  const long events = state.range(0);
  int port = 0;
  // The stream is built inside the server's process. Held here, it would be inherited by the
  // forked client and count towards its peak memory.
  const pid_t server = bench::start_stream_server([events] { return build_stream(events); }, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char dir_template[] = "/tmp/quindle-stream-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string client_file = dir + "/client.out";
  const std::string curl_file = dir + "/curl.out";

  Usage client, curl;
  for (auto _ : state) {
    client = run_client(url, client_file);
    curl = run_curl(url, curl_file);
    // The reported time is the client's CPU time rather than wall time, which is why the
    // registration asks for manual time.
    state.SetIterationTime(client.cpu);
  }
  // Four bytes per event: 200,000 events must leave 800,000 bytes. Curl is judged by exit status
  // alone, since its file holds the raw events rather than the text.
  const long expected = events * static_cast<long>(std::string(kPiece).size());
  if (client.status != 0 || curl.status != 0 || file_size(client_file) != expected) {
    state.SkipWithError("a relay failed or lost data");
  }
  state.counters["client_cpu_s"] = client.cpu;
  state.counters["curl_cpu_s"] = curl.cpu;
  state.counters["cpu_ratio"] = curl.cpu > 0 ? client.cpu / curl.cpu : 0;
  state.counters["client_maxrss_kb"] = static_cast<double>(client.maxrss_kb);
  state.counters["curl_maxrss_kb"] = static_cast<double>(curl.maxrss_kb);
  state.counters["stream_mb"] = static_cast<double>(file_size(curl_file)) / 1e6;

  // The server accepts connections forever and has to be killed. The files go before the folder
  // because rmdir removes only an empty one.
  bench::stop_stream_server(server);
  std::remove(client_file.c_str());
  std::remove(curl_file.c_str());
  ::rmdir(dir.c_str());
}

BENCHMARK(BM_RelayStream)->Arg(200000)->Arg(800000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
