// Starting a child process on POSIX systems: the pieces the one-shot runner
// (process_posix.cpp) and the long-lived child (child_posix.cpp) share.
#pragma once

#include "core/platform/process.h"

#include <csignal>
#include <pthread.h>
#include <cerrno>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quindle::process::posix {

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

struct Started {
  pid_t pid = -1;
  Fd input;
  Fd out;
  Fd err;
};

// Forks and execs `path` with `argv` in a process group of its own, with the working
// directory and environment of `options` and three fresh pipes for the standard
// streams. On failure (program not found, folder missing...) sets `error` and returns
// no pid.
Started start(const std::string& path, const std::vector<std::string>& argv, const Options& options,
              std::string& error);

void set_nonblocking(int fd);
bool is_executable_file(const std::string& path);
// Exit code, or minus the signal number, from a waitpid status.
int decode_status(int status);
// Sends `sig` to the child's process group (and to the child itself until reaped).
void signal_group(pid_t pid, bool reaped, int sig);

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

}  // namespace quindle::process::posix
