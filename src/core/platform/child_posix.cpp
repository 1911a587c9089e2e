#include "core/platform/child.h"
#include "core/platform/child_lines.h"
#include "core/platform/process.h"
#include "core/platform/spawn_posix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <string>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quindle::child {

namespace {

using Clock = std::chrono::steady_clock;
using process::posix::Fd;
using process::posix::SigpipeGuard;

// How long a terminated tool server gets before it is killed.
constexpr auto kKillGrace = std::chrono::milliseconds(1000);
constexpr std::size_t kReadChunk = 256 * 1024;

// Every process a child starts inherits this variable, naming the child, so its
// descendants are found at its end even when they left its process group and
// session (setsid) and their parent is gone.
constexpr const char* kMarkName = "QUINDLE_TOOL_SERVER";

std::string next_mark() {
  static std::atomic<unsigned> seq{0};
  return std::to_string(::getpid()) + "." + std::to_string(seq.fetch_add(1) + 1);
}

// The processes whose environment, as they were started with it, holds `entry`.
std::vector<pid_t> processes_marked(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const std::string wanted = entry + '\0';
  std::string environment;
  char chunk[8192];
  while (const dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const int fd = ::open(("/proc/" + std::string(item->d_name) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone, or another user's
    environment.assign(1, '\0');
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) environment.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    if (environment.find('\0' + wanted) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// Ends what the child started and left running outside its process group: asked
// first, then killed. A few rounds, since a process may start another as it ends.
void end_marked(const std::string& mark) {
  const std::string entry = std::string(kMarkName) + "=" + mark;
  for (int round = 0; round < 5; ++round) {
    const std::vector<pid_t> left = processes_marked(entry);
    if (left.empty()) return;
    for (const pid_t pid : left) ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < deadline && !processes_marked(entry).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const pid_t pid : processes_marked(entry)) ::kill(pid, SIGKILL);
  }
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  Fd input;
  Fd out;
  Fd err;
  Fd wake_read;  // a byte here ends a blocked read_line
  Fd wake_write;
  RotatingLog log;

  std::mutex write_mutex;
  std::mutex state_mutex;  // guards reaped, status, ended
  bool reaped = false;
  int status = 0;
  bool ended = false;
  std::string mark;  // kMarkName's value in the child's environment
  std::atomic<bool> interrupted{false};

  // Reader state.
  OutputLines lines;
  std::vector<char> scratch;

  Impl(std::filesystem::path log_path, std::size_t log_limit) : log(std::move(log_path), log_limit) {}

  bool reap(bool block) {
    std::lock_guard lock(state_mutex);
    if (reaped) return true;
    int s = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &s, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      status = s;
    }
    return reaped;
  }

  void signal(int sig) {
    bool gone;
    {
      std::lock_guard lock(state_mutex);
      gone = reaped;
    }
    process::posix::signal_group(pid, gone, sig);
  }

  void drain_errors() {
    if (!err.open()) return;
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(err.get(), chunk, sizeof chunk);
      if (n > 0) {
        log.append(std::string_view(chunk, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) err.reset();
      return;
    }
  }
};

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv, const Options& options,
                                    std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program given";
    return nullptr;
  }
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    const auto found = process::find_program(path);
    if (!found) {
      error = "cannot run " + argv[0] + ": program not found";
      return nullptr;
    }
    path = found->string();
  }
  process::Options spawn_options;
  spawn_options.working_directory = options.working_directory;
  spawn_options.extra_environment = options.extra_environment;
  const std::string mark = next_mark();
  spawn_options.extra_environment.emplace_back(kMarkName, mark);
  auto started = process::posix::start(path, argv, spawn_options, error);
  if (started.pid < 0) return nullptr;

  auto impl = std::make_unique<Impl>(options.error_log, options.error_log_limit);
  impl->pid = started.pid;
  impl->mark = mark;
  impl->input = std::move(started.input);
  impl->out = std::move(started.out);
  impl->err = std::move(started.err);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = "cannot create a pipe";
    process::posix::signal_group(impl->pid, false, SIGKILL);
    impl->reap(true);
    return nullptr;
  }
  impl->wake_read = Fd(fds[0]);
  impl->wake_write = Fd(fds[1]);
  for (const Fd* fd : {&impl->input, &impl->out, &impl->err}) process::posix::set_nonblocking(fd->get());
  // A larger pipe means fewer wake-ups for large results; the default stays if refused.
  ::fcntl(impl->out.get(), F_SETPIPE_SZ, 1 << 20);
  return std::make_unique<Child>(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (impl_) end(std::chrono::milliseconds(0));
}

bool Child::write(std::string_view bytes, std::chrono::milliseconds limit) {
  std::lock_guard lock(impl_->write_mutex);
  if (!impl_->input.open()) return false;
  SigpipeGuard guard;
  auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->input.get(), bytes.data(), std::min<std::size_t>(bytes.size(), 1u << 20));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = Clock::now();
      if (now >= deadline || impl_->interrupted.load()) return false;
      pollfd fd{impl_->input.get(), POLLOUT, 0};
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(wait, 100)));
      continue;
    }
    impl_->input.reset();  // EPIPE: the child closed its input
    return false;
  }
  return true;
}

ReadStatus Child::read_line(std::string& line, std::size_t max_length) {
  Impl& c = *impl_;
  for (;;) {
    if (c.interrupted.load()) return ReadStatus::closed;
    if (const auto status = c.lines.next(line, max_length)) return *status;
    if (!c.out.open()) {
      // Output over: a last line without a line end still counts.
      return c.lines.rest(line) ? ReadStatus::line : ReadStatus::end;
    }
    pollfd fds[3] = {{c.out.get(), POLLIN, 0}, {c.wake_read.get(), POLLIN, 0}, {c.err.get(), POLLIN, 0}};
    const nfds_t count = c.err.open() ? 3 : 2;
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) continue;  // EINTR
    if (count == 3 && fds[2].revents != 0) c.drain_errors();
    if (fds[1].revents != 0) return ReadStatus::closed;
    if (fds[0].revents != 0) {
      // Through a scratch buffer: growing the line buffer ahead of each read would
      // fill megabytes with zeros for every 64 KiB the pipe hands over.
      c.scratch.resize(kReadChunk);
      const ssize_t n = ::read(c.out.get(), c.scratch.data(), c.scratch.size());
      if (n > 0) c.lines.append(std::string_view(c.scratch.data(), static_cast<std::size_t>(n)));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.drain_errors();
        c.out.reset();
      }
    }
  }
}

void Child::interrupt() {
  impl_->interrupted.store(true);
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(impl_->wake_write.get(), &byte, 1);
}

bool Child::running() { return !impl_->reap(false); }

void Child::end(std::chrono::milliseconds grace) {
  Impl& c = *impl_;
  {
    std::lock_guard lock(c.state_mutex);
    if (c.ended) return;
    c.ended = true;
  }
  {
    std::lock_guard lock(c.write_mutex);
    c.input.reset();
  }
  const auto wait_for_exit = [&c](std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!c.reap(false)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
    return true;
  };
  wait_for_exit(grace);
  // Whatever the server started (npx starts node) goes with it, exited or not.
  c.signal(SIGTERM);
  wait_for_exit(kKillGrace);
  c.signal(SIGKILL);
  c.reap(true);
  end_marked(c.mark);
  interrupt();
}

long Child::pid() const { return static_cast<long>(impl_->pid); }

}  // namespace quindle::child
