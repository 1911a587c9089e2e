// Starting a child process on POSIX systems: the pieces the one-shot runner
// (process_posix.cpp) and the long-lived child (child_posix.cpp) share.
#pragma once

#include "core/platform/process.h"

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

}  // namespace quindle::process::posix
