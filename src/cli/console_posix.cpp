#include "cli/console.h"

#include "cli/line_editor.h"
#include "core/base/text.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quindle::console {

namespace {

// Written only by the signal handlers (and cleared by the readers).
std::atomic<bool> interrupted{false};
std::atomic<bool> terminate_requested{false};
std::atomic<bool> in_read{false};
int wakeup_pipe[2] = {-1, -1};

// The pipe a signal handler writes a byte to; made once, before any handler runs.
void open_wakeup_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(wakeup_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wakeup_pipe[0] = wakeup_pipe[1] = -1;
  });
}

void wake_waiters() {
  if (wakeup_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wakeup_pipe[1], &byte, 1);
  }
}

void on_interrupt(int) {
  const int saved = errno;
  interrupted.store(true);
  wake_waiters();
  errno = saved;
}

void on_terminate(int) {
  const int saved = errno;
  terminate_requested.store(true);
  wake_waiters();
  errno = saved;
}

// Marks the time spent inside a read.
struct ReadingScope {
  ReadingScope() { in_read.store(true); }
  ~ReadingScope() {
    in_read.store(false);
    // An interrupt the read left untaken is the turn watcher's again.
    if (interrupted.load()) wake_waiters();
  }
};

// Bytes read past the last returned line; stdin is read with read(2) so an
// interrupt can end a blocked read.
std::string& pending_input() {
  static std::string buffer;
  return buffer;
}

// What ended a read that returned no line.
ReadResult no_line() {
  if (terminating()) return {ReadStatus::EndOfInput, {}};
  if (take_interrupt()) return {ReadStatus::Interrupted, {}};
  return {ReadStatus::EndOfInput, {}};
}

// One byte for the line editor: 1, 0 at end of input, -1 when a signal ends the read.
int read_terminal_byte(unsigned char& byte) {
  for (;;) {
    if (terminating() || interrupt_pending()) return -1;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return 0;
  }
}

ReadResult read_plain() {
  std::string& buffer = pending_input();
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      ReadResult result{ReadStatus::Line, text::sanitize_utf8(std::string_view(buffer).substr(0, newline))};
      buffer.erase(0, newline + 1);
      return result;
    }
    if (terminating() || interrupt_pending()) return no_line();
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of input (not sticky: a terminal may be read again after Ctrl+D).
    if (buffer.empty()) return {ReadStatus::EndOfInput, {}};
    // A last line without its line feed still counts as a line.
    ReadResult result{ReadStatus::Line, text::sanitize_utf8(buffer)};
    buffer.clear();
    return result;
  }
}

// Turns terminal echo off for its lifetime when stdin is a terminal.
class EchoOff {
 public:
  EchoOff() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (restore_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool restore_ = false;
};

}  // namespace

void install_signal_handlers() {
  open_wakeup_pipe();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  action.sa_handler = on_interrupt;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = on_terminate;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

bool take_interrupt() { return interrupted.exchange(false); }
bool interrupt_pending() { return interrupted.load(); }
bool terminating() { return terminate_requested.load(); }

void wait_for_signal() {
  open_wakeup_pipe();
  if (wakeup_pipe[0] < 0) return;
  pollfd fd = {wakeup_pipe[0], POLLIN, 0};
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
  char sink[64];
  while (::read(wakeup_pipe[0], sink, sizeof sink) > 0) {
  }
}

void wake_signal_waiters() {
  open_wakeup_pipe();
  wake_waiters();
}

std::thread start_signal_free_thread(std::function<void()> body) {
  sigset_t console_signals, previous;
  sigemptyset(&console_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&console_signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &console_signals, &previous);
  std::thread thread(std::move(body));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

void write_out(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool reading() { return in_read.load(); }

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool _terminal_takes_styles() { return isatty(STDOUT_FILENO) == 1; }

TerminalSize terminal_size() {
  TerminalSize size;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) size.columns = ws.ws_col;
    if (ws.ws_row > 0) size.rows = ws.ws_row;
  }
  return size;
}

ReadResult read_line(std::string_view prompt, Recall recall, const Completer& complete, std::string_view initial) {
  ReadingScope scope;
  if (!stdin_is_terminal()) {
    write(prompt);
    return read_plain();
  }
  // The editor draws one line; what comes before the prompt's last line is plain output.
  const auto last_break = prompt.rfind('\n');
  if (last_break != std::string_view::npos) {
    write(prompt.substr(0, last_break + 1));
    prompt.remove_prefix(last_break + 1);
  }
  if (terminating() || interrupt_pending()) return no_line();
  std::optional<std::string> line = edit_line(prompt, recall == Recall::Keep, read_terminal_byte, complete, initial);
  if (!line) return no_line();
  return {ReadStatus::Line, text::sanitize_utf8(*line)};
}

ReadResult read_secret(std::string_view prompt) {
  ReadingScope scope;
  ReadResult result;
  {
    EchoOff no_echo;
    write(prompt);
    result = read_plain();
  }
  if (stdin_is_terminal()) write("\n");  // the typed line feed was not echoed
  return result;
}

}  // namespace quindle::console
