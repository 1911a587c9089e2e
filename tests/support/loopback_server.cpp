/*
 * Gives tests two servers on 127.0.0.1. One is built on httplib, records each request and answers
 * through a replaceable handler; play gives it a scripted, chunked answer. The other works on bare
 * sockets and hands the request text and the descriptor to a script, which writes whatever bytes
 * it likes. Both destructors trigger their Release before joining threads, so that an answer
 * waiting on it can finish.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace quindle::testing {

// The flag is set under the mutex, so a waiter cannot miss it between its check and its sleep, and
// a wait that starts later returns at once.
void Release::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Release::wait(std::chrono::milliseconds max) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, max, [&] { return released_; });
}

LoopbackServer::LoopbackServer() {
  // One request per connection, so a client has to connect anew for each.
  server_.set_keep_alive_max_count(1);
  auto record_and_answer = [this](const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a test can see a request whose answer still hangs.
      requests_.push_back({req.method, req.path, req.headers, req.body, Clock::now()});
      handler = handler_;
    }
    // Called on a copy and outside the lock, so a blocking handler holds up neither on() nor
    // requests().
    if (handler) handler(req, res);
  };
  server_.Get(".*", record_and_answer);
  server_.Post(".*", record_and_answer);
  server_.Put(".*", record_and_answer);
  server_.Delete(".*", record_and_answer);
  // Binding happens before the thread starts, so the port is known when the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  release_.release();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::on(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void play(LoopbackServer& server, httplib::Response& res, std::vector<Step> steps, int status,
          const std::string& content_type) {
  res.status = status;
  // httplib calls the provider after play has returned, so the script and its position live in
  // shared pointers.
  auto script = std::make_shared<std::vector<Step>>(std::move(steps));
  auto next = std::make_shared<std::size_t>(0);
  Release* release = &server.release();
  res.set_chunked_content_provider(content_type, [script, next, release](size_t, httplib::DataSink& sink) {
    if (*next >= script->size()) {
      sink.done();
      return true;
    }
    // Each call plays one step: for send, pause, send there are three such calls, and a fourth
    // reports the end.
    const Step& step = (*script)[(*next)++];
    switch (step.kind) {
      case Step::send:
        return sink.write(step.data.data(), step.data.size());
      case Step::pause:
        std::this_thread::sleep_for(step.ms);
        return true;
      // Returning false aborts the answer without the final chunk, so the client sees it cut off.
      case Step::drop:
        return false;
      case Step::hang:
        release->wait();
        return false;
    }
    return false;
  });
}

std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_pipe_) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  release_.release();
  // The acceptor polls without a time limit, so this byte is what wakes it.
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  // The acceptor goes first, because it adds to workers_, which must not change during the loop
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

std::vector<Clock::time_point> RawServer::connection_times() const {
  std::lock_guard lock(mutex_);
  return times_;
}

void RawServer::send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Reads the request head and, when announced, its body.
std::string read_request(int fd) {
  std::string in;
  char buf[4096];
  // npos means that the end of the head has not been seen yet.
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = in.find("Content-Length:");
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 15));
        // With the blank line found at 60 and a body of 5 bytes, 60 + 4 + 5 = 69 bytes are needed.
        need = end + 4 + length;
      }
    }
    if (need != std::string::npos && in.size() >= need) return in;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

void RawServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accept, so no new worker starts once the server is stopping.
    if (fds[1].revents) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      times_.push_back(Clock::now());
    }
    ++connections_;
    // A worker per connection lets others be accepted while one script blocks; the worker closes
    // the descriptor, so the script must not.
    workers_.emplace_back([this, fd] {
      const std::string request = read_request(fd);
      script_(fd, request);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
}

// Lets the kernel pick a free port and gives it up again, so a connection there is refused as long
// as nothing else takes the port.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quindle::testing
