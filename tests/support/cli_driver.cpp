/*
 * Runs the console program for tests in two ways: as a child with piped input whose whole output
 * comes back at the end, or on a pseudo-terminal that can be typed into and read while the program
 * runs. What the terminal shows is appended to one growing text, which callers search from an
 * offset. Only wait_for reads the terminal, so enter and wait_exit go through it to collect the
 * program's output.
 */
#include "support/cli_driver.h"

#include "core/platform/process.h"

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quindle::testing {

CliBase::CliBase() {
  std::filesystem::copy_file(QUINDLE_BINARY_DIR "/quindle-cli", program());
}

CliRun CliBase::run(const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::pair<std::string, std::string>>& env) const {
  std::vector<std::string> argv = {program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  options.input = input;
  options.extra_environment = env;
  options.time_limit = std::chrono::seconds(60);
  const process::Result result = process::run(argv, options);
  // An exit status lies between 0 and 255, so -1000 cannot be mistaken for one.
  return {result.out, result.err, result.exited() ? result.exit_code : -1000};
}

PtySession::PtySession(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::signal(SIGINT, SIG_DFL);
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of `all`, so `all` must be complete before they are
    // taken.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

PtySession::~PtySession() {
  // With WNOHANG a result of 0 means the child still runs; one that has already ended is reaped by
  // this very call.
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void PtySession::send(const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool PtySession::wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (screen_.find(needle, from) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{master_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which ends the loop.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return screen_.find(needle, from) != std::string::npos;
    screen_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t PtySession::enter(const std::string& line) {
  const std::size_t before = screen_.size();
  send(line);
  // Only the tail is awaited: for "/models" that is "dels", and a line of up to four characters is
  // awaited whole.
  wait_for(line.substr(line.size() > 4 ? line.size() - 4 : 0), std::chrono::seconds(5), before);
  const std::size_t start = screen_.size();
  send("\r");
  return start;
}

int PtySession::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    wait_for("\x01never\x01", std::chrono::milliseconds(50));  // keep draining the terminal
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The pid is reaped and may be reused, so clearing it keeps the destructor from signalling a
      // stranger.
      pid_ = -1;
      // Death by a signal comes back negated, so SIGINT gives -2.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
  }
  return -1;
}

}  // namespace quindle::testing
