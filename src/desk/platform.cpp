#include "desk/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace quindle::desk::platform {
namespace {

std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with stdin and stderr on /dev/null and stdout on `stdout_fd`
// (/dev/null when -1). Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A fresh process group, so a stuck child can be killed with its own children.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args = argv_pointers(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

std::optional<std::string> run_capture(const std::vector<std::string>& argv, int timeout_ms) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn(argv, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string theme_from_color_scheme(std::string_view value) {
  // gsettings prints the value quoted: 'prefer-light'.
  return value.find("prefer-light") != std::string_view::npos ? "light" : "dark";
}

std::string get_system_theme() {
  auto value = run_capture({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"}, 2000);
  return value ? theme_from_color_scheme(*value) : "dark";
}

FontFamilies choose_fonts(const std::vector<std::string>& installed) {
  auto pick = [&](const std::vector<std::string>& candidates) {
    for (const std::string& family : candidates) {
      if (std::find(installed.begin(), installed.end(), family) != installed.end()) return family;
    }
    return candidates.back();
  };
  // Families with CJK coverage come right after the Windows ones so Chinese shows.
  return {pick({"Segoe UI", "Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei",
                "DejaVu Sans", "Helvetica"}),
          pick({"Consolas", "Noto Sans Mono CJK SC", "DejaVu Sans Mono", "Courier"})};
}

bool open_url(const std::string& url) {
  const pid_t pid = spawn({"xdg-open", url}, -1);
  if (pid < 0) return false;
  // Reap the opener in the background; the window never waits for a browser.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace quindle::desk::platform
