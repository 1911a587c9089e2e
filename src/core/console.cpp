#include "core/console.h"

#include "core/base/text.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace quindle::console {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_reading{false};

// Marks the time spent inside read_line.
struct ReadingScope {
  ReadingScope() { g_reading.store(true); }
  ~ReadingScope() { g_reading.store(false); }
};

void on_sigint(int) { g_interrupted.store(true); }

// Bytes read past the last returned line; stdin is read with read(2) so an
// interrupt can end a blocked read.
std::string& pending_input() {
  static std::string buffer;
  return buffer;
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  sigaction(SIGINT, &action, nullptr);
}

bool take_interrupt() { return g_interrupted.exchange(false); }
bool interrupt_pending() { return g_interrupted.load(); }

namespace {

std::mutex g_output_mutex;
std::string g_held_output;

void write_held(std::string_view more) {
  std::lock_guard lock(g_output_mutex);
  if (g_held_output.empty()) {
    std::fwrite(more.data(), 1, more.size(), stdout);
  } else {
    g_held_output.append(more);
    std::fwrite(g_held_output.data(), 1, g_held_output.size(), stdout);
    g_held_output.clear();
  }
  std::fflush(stdout);
}

}  // namespace

void write(std::string_view text) { write_held(text); }

void write_later(std::string_view text) {
  std::lock_guard lock(g_output_mutex);
  g_held_output.append(text);
}

void flush() { write_held({}); }

bool reading() { return g_reading.load(); }

ReadResult read_line(std::string_view prompt) {
  ReadingScope scope;
  write(prompt);
  std::string& buffer = pending_input();
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      ReadResult result{ReadStatus::Line, text::sanitize_utf8(std::string_view(buffer).substr(0, newline))};
      buffer.erase(0, newline + 1);
      return result;
    }
    if (take_interrupt()) {
      return {ReadStatus::Interrupted, {}};
    }
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (take_interrupt()) return {ReadStatus::Interrupted, {}};
      continue;
    }
    // End of input (not sticky: a terminal may be read again after Ctrl+D).
    if (buffer.empty()) return {ReadStatus::EndOfInput, {}};
    // A last line without its line feed still counts as a line.
    ReadResult result{ReadStatus::Line, text::sanitize_utf8(buffer)};
    buffer.clear();
    return result;
  }
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

EchoOff::EchoOff() {
  termios settings{};
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &settings) == 0) {
    saved_flags_ = settings.c_lflag;
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restored_needed_ = tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
  }
}

EchoOff::~EchoOff() {
  termios settings{};
  if (restored_needed_ && tcgetattr(STDIN_FILENO, &settings) == 0) {
    settings.c_lflag = static_cast<tcflag_t>(saved_flags_);
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  }
}

}  // namespace quindle::console
