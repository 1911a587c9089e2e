#include "core/platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace quindle::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long reading goes on after the final SIGKILL; a process that left the
// group may still hold the pipes, and we do not wait for it.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);

std::string describe_errno(int error) { return std::generic_category().message(error); }

// A pipe end that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read_end = Fd(fds[0]);
  pipe.write_end = Fd(fds[1]);
  return true;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// NAME of a NAME=value entry.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> build_environment(const Options& options) {
  std::vector<std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  }
  for (const auto& variable : options.extra_environment) {
    const std::string& name = variable.first;
    std::erase_if(env, [&name](const std::string& entry) { return entry_name(entry) == name; });
    env.push_back(name + "=" + variable.second);
  }
  return env;
}

std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> pointers;
  pointers.reserve(items.size() + 1);
  for (auto& item : items) pointers.push_back(item.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What the child reports through the error pipe before it gives up.
enum ChildStage : int { kStageChdir = 1, kStageExec = 2 };
struct ChildFailure {
  int stage;
  int error;
};

[[noreturn]] void child_fail(int error_fd, int stage) {
  const ChildFailure failure{stage, errno};
  // A short write on a fresh pipe cannot be partial; nothing more to do if it fails.
  [[maybe_unused]] const auto written = ::write(error_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Makes `fd` the child's descriptor `target`, kept open across exec.
bool move_fd(int fd, int target) {
  if (fd == target) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(fd, target) == target;
}

// Every descriptor above the standard three is closed by exec; the error pipe too,
// which is how the parent learns that exec succeeded.
void close_inherited_on_exec() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  struct rlimit limit {};
  long max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, const char* directory,
                             int stdin_fd, int stdout_fd, int stderr_fd, int error_fd) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  // Own process group, so a time-out can end everything the child starts.
  ::setpgid(0, 0);
  if (!move_fd(stdin_fd, STDIN_FILENO) || !move_fd(stdout_fd, STDOUT_FILENO) ||
      !move_fd(stderr_fd, STDERR_FILENO)) {
    child_fail(error_fd, kStageExec);
  }
  close_inherited_on_exec();
  if (directory && ::chdir(directory) != 0) child_fail(error_fd, kStageChdir);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  child_fail(error_fd, kStageExec);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void signal_group(pid_t pid, bool reaped, int sig) {
  ::kill(-pid, sig);
  // The child itself, in case it left its group; once reaped its pid may belong
  // to someone else.
  if (!reaped) ::kill(pid, sig);
}

// Keeps SIGPIPE from killing us when the child closes its input early: blocked
// while we write, and a SIGPIPE raised by our writes is taken off the queue.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        const timespec zero{0, 0};
        while (::sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

// Reads what is there; false once the stream has ended.
bool drain(int fd, OutputCapture& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Writes what the pipe takes; false once the input is done or the child stopped reading.
bool feed(int fd, const std::string& input, std::size_t& offset) {
  while (offset < input.size()) {
    const std::size_t chunk = std::min<std::size_t>(input.size() - offset, 65536);
    const ssize_t n = ::write(fd, input.data() + offset, chunk);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // EPIPE: the child closed its input
  }
  return false;
}

constexpr auto kCancelCheck = std::chrono::milliseconds(100);

int poll_timeout_ms(Clock::time_point now, std::optional<Clock::time_point> wake) {
  if (!wake) return -1;
  if (*wake <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

struct Started {
  pid_t pid = -1;
  Fd input;
  Fd out;
  Fd err;
};

// Forks and execs; on failure fills result.error and returns no pid.
Started start(const std::string& path, const std::vector<std::string>& argv, const Options& options,
              Result& result) {
  Started started;
  Pipe in_pipe, out_pipe, err_pipe, error_pipe;
  if (!make_pipe(in_pipe) || !make_pipe(out_pipe) || !make_pipe(err_pipe) || !make_pipe(error_pipe)) {
    result.error = "cannot create pipes: " + describe_errno(errno);
    return started;
  }

  // Everything the child needs is built before fork: it may not allocate.
  std::vector<std::string> args = argv;
  std::vector<char*> c_argv = c_array(args);
  const bool own_env = options.environment.has_value() || !options.extra_environment.empty();
  std::vector<std::string> env = own_env ? build_environment(options) : std::vector<std::string>{};
  std::vector<char*> c_env = c_array(env);
  const std::string directory = options.working_directory.string();

  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(path.c_str(), c_argv.data(), own_env ? c_env.data() : environ,
               directory.empty() ? nullptr : directory.c_str(), in_pipe.read_end.get(),
               out_pipe.write_end.get(), err_pipe.write_end.get(), error_pipe.write_end.get());
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) {
    result.error = "cannot start " + argv[0] + ": " + describe_errno(fork_error);
    return started;
  }
  // Set from both sides so that a kill right after fork already reaches the group.
  ::setpgid(pid, pid);

  in_pipe.read_end.reset();
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  error_pipe.write_end.reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(error_pipe.read_end.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error = failure.stage == kStageChdir
                       ? "cannot change to folder " + directory + ": " + describe_errno(failure.error)
                       : "cannot run " + argv[0] + ": " + describe_errno(failure.error);
    return started;
  }

  started.pid = pid;
  started.input = std::move(in_pipe.write_end);
  started.out = std::move(out_pipe.read_end);
  started.err = std::move(err_pipe.read_end);
  return started;
}

// Feeds input, drains both outputs in one poll loop, enforces the time limit and
// reaps the child.
void supervise(Started& child, const Options& options, Result& result) {
  const std::string empty;
  const std::string& input = options.input ? *options.input : empty;
  std::size_t input_offset = 0;
  if (child.input.open() && input.empty()) child.input.reset();
  for (const Fd* fd : {&child.input, &child.out, &child.err}) {
    if (fd->open()) set_nonblocking(fd->get());
  }

  enum class Phase { Running, Terminating, Killed } phase = Phase::Running;
  std::optional<Clock::time_point> next_step;
  if (options.time_limit.count() > 0) next_step = Clock::now() + options.time_limit;
  bool reaped = false;
  int status = 0;
  auto reap_backoff = std::chrono::milliseconds(1);
  // Since the child exited: when output last arrived (or the exit was seen).
  std::optional<Clock::time_point> quiet_since;
  OutputCapture out(options.output_limit);
  OutputCapture err(options.output_limit);

  for (;;) {
    if (!reaped) {
      const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
      reaped = r == child.pid || (r < 0 && errno == ECHILD);
      if (reaped) quiet_since = Clock::now();
    }
    const bool outputs_open = child.out.open() || child.err.open();
    if (!outputs_open && reaped) break;

    const auto now = Clock::now();
    // A descendant the child left behind holds the pipes: the child's run is over.
    if (reaped && phase == Phase::Running && now - *quiet_since >= options.orphan_grace) break;
    if (phase == Phase::Running && options.cancel && options.cancel->is_set()) next_step = now;  // ended like a time-out
    if (next_step && now >= *next_step) {
      if (phase == Phase::Running) {
        result.outcome = Outcome::TimedOut;
        signal_group(child.pid, reaped, SIGTERM);
        phase = Phase::Terminating;
        next_step = now + options.kill_grace;
      } else if (phase == Phase::Terminating) {
        signal_group(child.pid, reaped, SIGKILL);
        phase = Phase::Killed;
        next_step = now + kDrainAfterKill;
      } else {
        break;
      }
      continue;
    }

    std::optional<Clock::time_point> wake = next_step;
    // Wake regularly so a cancel request is noticed promptly.
    if (phase == Phase::Running && options.cancel && (!wake || now + kCancelCheck < *wake)) wake = now + kCancelCheck;
    if (!outputs_open) {
      // Outputs closed but the child still runs: check on it again soon.
      const auto soon = now + reap_backoff;
      reap_backoff = std::min(reap_backoff * 2, std::chrono::milliseconds(50));
      if (!wake || soon < *wake) wake = soon;
    }
    if (reaped && phase == Phase::Running) {
      const auto grace_end = *quiet_since + options.orphan_grace;
      if (!wake || grace_end < *wake) wake = grace_end;
    }

    pollfd fds[3];
    nfds_t count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (child.input.open()) {
      in_index = static_cast<int>(count);
      fds[count++] = {child.input.get(), POLLOUT, 0};
    }
    if (child.out.open()) {
      out_index = static_cast<int>(count);
      fds[count++] = {child.out.get(), POLLIN, 0};
    }
    if (child.err.open()) {
      err_index = static_cast<int>(count);
      fds[count++] = {child.err.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, count, poll_timeout_ms(now, wake));
    if (ready <= 0) continue;  // time-out or EINTR: the top of the loop decides

    if (in_index >= 0 && fds[in_index].revents != 0) {
      if ((fds[in_index].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
          !feed(child.input.get(), input, input_offset)) {
        child.input.reset();
      }
    }
    if (out_index >= 0 && fds[out_index].revents != 0 && !drain(child.out.get(), out)) child.out.reset();
    if (err_index >= 0 && fds[err_index].revents != 0 && !drain(child.err.get(), err)) child.err.reset();
    if (reaped) quiet_since = Clock::now();
  }

  child.input.reset();
  child.out.reset();
  child.err.reset();
  result.out = out.finish(output_encoding(), result.out_left_out);
  result.err = err.finish(output_encoding(), result.err_left_out);
  if (!reaped) {
    // Only reached after SIGKILL, so this wait is short.
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (result.outcome != Outcome::TimedOut) result.outcome = Outcome::Exited;
  result.exit_code = decode_status(status);
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string program(name);
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search.find(':', begin);
    std::string dir = search.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "no program given";
    return result;
  }
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    const auto found = find_program(path);
    if (!found) {
      result.error = "cannot run " + argv[0] + ": program not found";
      return result;
    }
    path = found->string();
  }

  SigpipeGuard sigpipe_guard;
  Started child = start(path, argv, options, result);
  if (child.pid < 0) return result;
  supervise(child, options, result);
  return result;
}

Result run_shell(const std::string& command_line, const Options& options) {
  return run({"/bin/sh", "-c", command_line}, options);
}

std::optional<std::string> powershell_program() {
  for (const char* name : {"powershell", "pwsh"}) {
    if (auto found = find_program(name)) return found->string();
  }
  return std::nullopt;
}

std::string_view output_encoding() { return "UTF-8"; }

std::string system_code_page() {
  std::string code_page;
  if (locale_t env_locale = newlocale(LC_CTYPE_MASK, "", locale_t(0))) {
    code_page = nl_langinfo_l(CODESET, env_locale);
    freelocale(env_locale);
  }
  // A plain C locale (or none installed) means ASCII, which would fail every
  // non-English prompt; Python coerces that locale to UTF-8 as well.
  if (code_page.empty() || code_page == "ANSI_X3.4-1968") return "UTF-8";
  return code_page;
}

std::vector<std::string> arguments(int argc, char** argv) {
  // Arguments are bytes here, UTF-8 in every locale we run in.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void unset_variable(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace quindle::process
