// Private X displays for tests: Xvfb at a chosen density, with the openbox window
// manager when the test needs one (focus, transient dialogs, frames). Each lives
// until the test program ends: Tk keeps a display open once it has used it, so a
// display must not go away under it and come back under the same name.
#pragma once

#include "desk/platform.h"
#include "desk_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quindle::desk::testing {

class PrivateDisplay {
 public:
  // The display of that density (and window manager), started on first use.
  static PrivateDisplay& shared(int dpi, bool window_manager, int width = 2800, int height = 1700) {
    static std::map<std::pair<int, bool>, std::unique_ptr<PrivateDisplay>> displays;
    auto& display = displays[{dpi, window_manager}];
    if (!display) display.reset(new PrivateDisplay(dpi, window_manager, width, height));
    return *display;
  }
  ~PrivateDisplay() {
    for (pid_t pid : {wm_, server_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!log_.empty()) ::unlink(log_.c_str());
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return ok_; }
  // Why it did not start.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  PrivateDisplay(int dpi, bool window_manager, int width, int height) {
    if (!start_server(dpi, width, height)) return;
    if (window_manager && !start_window_manager()) return;
    ok_ = true;
  }

  // Children inherit the descriptors not marked close-on-exec.
  static pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  bool start_server(int dpi, int width, int height) {
    // Xvfb picks a free display number itself and writes it down once it listens.
    int fds[2];
    if (::pipe(fds) != 0) return fail("pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-dpi", std::to_string(dpi),
                     "-nolisten", "tcp"});
    ::close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char c = 0;
    while (server_ > 0 && ::poll(&pfd, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return fail("Xvfb did not start");
    number_ = number;
    name_ = ":" + number;
    return true;
  }

  bool start_window_manager() {
    // Ready once it has announced itself on the root window. Under load a window
    // manager started as the server comes up may find no display yet: start it
    // again until it holds the screen.
    log_ = "/tmp/quindle-openbox-" + std::to_string(::getpid()) + "-" + number_ + ".log";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (wm_ <= 0 || ::waitpid(wm_, nullptr, WNOHANG) != 0) {
        wm_ = spawn({"env", "DISPLAY=" + name_, "openbox", "--sm-disable"}, log_);
        if (wm_ <= 0) return fail("openbox did not start");
      }
      auto out = platform::run_capture({"xprop", "-root", "-display", name_, "_NET_SUPPORTING_WM_CHECK"}, 2000);
      if (out && out->find("window id") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto said = platform::run_capture({"cat", log_}, 2000);
    return fail("openbox did not take the screen " + name_ + ": " + said.value_or(""));
  }

  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

  std::string number_;
  std::string name_;
  std::string log_;
  std::string error_;
  pid_t server_ = -1;
  pid_t wm_ = -1;
  bool ok_ = false;
};

// Points DISPLAY at a display while it lives, so Tk opens its windows there.
class UseDisplay {
 public:
  explicit UseDisplay(const std::string& name) {
    if (const char* now = std::getenv("DISPLAY")) previous_ = now;
    ::setenv("DISPLAY", name.c_str(), 1);
  }
  ~UseDisplay() {
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  UseDisplay(const UseDisplay&) = delete;
  UseDisplay& operator=(const UseDisplay&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A window test whose window opens on a private display under openbox.
template <typename WindowFixture>
class OnPrivateDisplay : public WindowFixture {
 protected:
  virtual int dpi() const { return 96; }
  void SetUp() override {
    PrivateDisplay& display = PrivateDisplay::shared(dpi(), true);
    if (!display.ok()) GTEST_SKIP() << "no private display with openbox: " << display.error();
    use_ = std::make_unique<UseDisplay>(display.name());
    WindowFixture::SetUp();
  }
  void TearDown() override {
    WindowFixture::TearDown();
    use_.reset();
  }

 private:
  std::unique_ptr<UseDisplay> use_;
};

}  // namespace quindle::desk::testing
