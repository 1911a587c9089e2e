#include "core/platform/process.h"
#include "core/platform/spawn_posix.h"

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

namespace quindle::process {

namespace {

using posix::Fd;
using posix::SigpipeGuard;
using posix::Started;
using posix::decode_status;
using posix::is_executable_file;
using posix::set_nonblocking;
using posix::signal_group;

using Clock = std::chrono::steady_clock;

// How long reading goes on after the final SIGKILL; a process that left the
// group may still hold the pipes, and we do not wait for it.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);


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
    if (phase == Phase::Running && options.stop && options.stop->is_set()) next_step = now;  // ended like a time-out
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
    if (phase == Phase::Running && options.stop && (!wake || now + kCancelCheck < *wake)) wake = now + kCancelCheck;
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
  Started child = posix::start(path, argv, options, result.error);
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
