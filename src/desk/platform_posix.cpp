#include "desk/platform.h"

#include "core/base/text.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Starts `argv` with every standard stream on /dev/null, without waiting for it.
// Returns the pid, or -1.
pid_t spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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

std::string get_system_theme() {
  auto value = run_capture({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"}, 2000);
  return value ? theme_from_color_scheme(*value) : "dark";
}

std::string system_language() {
  // The order the C library gives them for messages: the first one set wins.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return language_from_locale(value);
  }
  return "en";
}

const char* help_text_key() { return "help_text_posix"; }

const TraceMarkers& trace_markers() {
  static const TraceMarkers markers{"\U0001F464", "\U0001F9E0", "\U0001F4AC", "\U0001F527"};
  return markers;
}

bool classic_scrollbar_takes_colours() { return true; }

std::optional<Area> work_area() { return std::nullopt; }

bool open_url(const std::string& url) {
  const pid_t pid = spawn_detached({"xdg-open", url});
  if (pid < 0) return false;
  // Reap the opener in the background; the window never waits for a browser.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool open_document(const std::string& file) {
  const std::string target =
      runs_when_opened(file) ? text::from_path(text::to_path(file).parent_path()) : file;
  return open_url(target);
}

}  // namespace quindle::desk::platform
