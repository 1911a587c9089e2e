// Loopback HTTP servers for tests: a cpp-httplib server that records every request
// and plays scripted (streamed) answers, and a raw TCP server for answers that a
// well-behaved server library cannot produce (odd status lines, garbage, drops).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quindle::testing {

using Clock = std::chrono::steady_clock;

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  Clock::time_point at;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Lets a handler hang until the test is over, without keeping the server from stopping.
class Release {
 public:
  void release();
  // True when released, false when `max` passed first.
  bool wait(std::chrono::milliseconds max = std::chrono::seconds(30));

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Answers every method and path; replaces the previous handler.
  void on(Handler handler);
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  Release& release() { return release_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  Release release_;
};

// One step of a scripted streamed answer.
struct Step {
  enum Kind { send, pause, drop, hang } kind = send;
  std::string data;
  std::chrono::milliseconds ms{0};
};
inline Step send(std::string data) { return {Step::send, std::move(data), {}}; }
inline Step pause(int ms) { return {Step::pause, {}, std::chrono::milliseconds(ms)}; }
inline Step drop() { return {Step::drop, {}, {}}; }
inline Step hang() { return {Step::hang, {}, {}}; }

// Answers with a chunked body played step by step: each send is one chunk, drop
// breaks the connection, hang stays silent until the server is released.
void play(LoopbackServer& server, httplib::Response& res, std::vector<Step> steps, int status = 200,
          const std::string& content_type = "text/event-stream");

// Server-sent-event lines "data: <payload>\n\n" for each payload.
std::string sse(const std::vector<std::string>& payloads);

// A bare TCP server: reads each request head (and a Content-Length body), then hands
// the socket to the script, then closes it.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<Clock::time_point> connection_times() const;
  Release& release() { return release_; }

  static void send_all(int fd, std::string_view data);

 private:
  void accept_loop();

  Script script_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  Release release_;
};

// A loopback port that nothing listens on: connecting is refused.
int closed_port();

}  // namespace quindle::testing
