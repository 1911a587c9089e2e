#include "core/platform/spawn_posix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>

extern char** environ;

namespace quindle::process::posix {

namespace {

std::string describe_errno(int error) { return std::generic_category().message(error); }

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

}  // namespace

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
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

// Forks and execs; on failure fills result.error and returns no pid.
Started start(const std::string& path, const std::vector<std::string>& argv, const Options& options,
              std::string& error) {
  Started started;
  Pipe in_pipe, out_pipe, err_pipe, error_pipe;
  if (!make_pipe(in_pipe) || !make_pipe(out_pipe) || !make_pipe(err_pipe) || !make_pipe(error_pipe)) {
    error = "cannot create pipes: " + describe_errno(errno);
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
    error = "cannot start " + argv[0] + ": " + describe_errno(fork_error);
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
    error = failure.stage == kStageChdir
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

}  // namespace quindle::process::posix
