#include "support/dev_platform.h"

#include "core/auth.h"

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quindle::testing {

DevPlatform::DevPlatform(std::vector<std::string> extra_args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  std::vector<std::string> args = {QUINDLE_BINARY_DIR "/quindle-devplatform", "--port", "0", "--delay-ms", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  // The first line is the base URL; wait for it up to ten seconds.
  std::string line;
  pollfd pfd{stdout_fd_, POLLIN, 0};
  // The line may arrive in pieces, so reading goes on until a newline; text without one leaves
  // url_ empty.
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0) {
    char buffer[256];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (const auto end = line.find('\n'); end != std::string::npos) url_ = line.substr(0, end);
}

DevPlatform::~DevPlatform() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string DevPlatform::token_for(const std::string& user, const std::string& password) const {
  const auth::AuthResult result = auth::login(user, password, auth::Endpoint{url_});
  return result.ok ? result.session.token : std::string();
}

}  // namespace quindle::testing
