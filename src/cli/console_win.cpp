#include "core/console.h"

#include "core/base/text.h"
#include "core/platform/wintext.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace quindle::console {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_reading{false};

struct ReadingScope {
  ReadingScope() { g_reading.store(true); }
  ~ReadingScope() { g_reading.store(false); }
};

HANDLE stdin_handle() { return ::GetStdHandle(STD_INPUT_HANDLE); }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != FALSE;
}

// Runs on a thread of its own that the system starts for each Ctrl+C.
BOOL WINAPI on_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted.store(true);
  // A console read ends by itself; a read from a pipe has to be cut short.
  if (g_reading.load()) ::CancelIoEx(stdin_handle(), nullptr);
  return TRUE;
}

// Bytes read past the last returned line.
std::string& pending_input() {
  static std::string buffer;
  return buffer;
}

enum class Chunk { Data, End, Interrupted };

// Appends what one read gives. The console is read as UTF-16, so every character
// typed arrives whatever the console's code page; other input is taken as UTF-8.
Chunk read_chunk(std::string& buffer) {
  const HANDLE in = stdin_handle();
  if (is_console(in)) {
    wchar_t chunk[1024];
    DWORD n = 0;
    if (!::ReadConsoleW(in, chunk, static_cast<DWORD>(std::size(chunk)), &n, nullptr)) {
      return g_interrupted.load() ? Chunk::Interrupted : Chunk::End;
    }
    // Ctrl+C ends the read with nothing in it, before or after the handler ran.
    if (n == 0) {
      ::Sleep(10);
      return g_interrupted.load() ? Chunk::Interrupted : Chunk::Data;
    }
    std::string text = wintext::narrow(std::wstring_view(chunk, n));
    // Ctrl+Z at the start of a line is the console's end of input.
    if (buffer.empty() && text.starts_with("\x1a")) return Chunk::End;
    buffer += text;
    return Chunk::Data;
  }
  char chunk[4096];
  DWORD n = 0;
  if (!::ReadFile(in, chunk, sizeof chunk, &n, nullptr)) {
    return ::GetLastError() == ERROR_OPERATION_ABORTED && g_interrupted.load() ? Chunk::Interrupted : Chunk::End;
  }
  if (n == 0) return Chunk::End;
  buffer.append(chunk, n);
  return Chunk::Data;
}

// One line without its line end; Windows input ends lines with CR LF.
std::string finish_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return text::sanitize_utf8(line);
}

}  // namespace

void install_interrupt_handler() {
  ::SetConsoleCtrlHandler(on_control, TRUE);
  // Programs the console runs for us print in its code page; ours is UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

bool take_interrupt() { return g_interrupted.exchange(false); }
bool interrupt_pending() { return g_interrupted.load(); }

void write(std::string_view text) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(out)) {
    // The console takes UTF-16 whatever its code page.
    std::fflush(stdout);
    const std::wstring wide = wintext::widen(text);
    DWORD written = 0;
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool reading() { return g_reading.load(); }

ReadResult read_line(std::string_view prompt) {
  ReadingScope scope;
  write(prompt);
  std::string& buffer = pending_input();
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      ReadResult result{ReadStatus::Line, finish_line(std::string_view(buffer).substr(0, newline))};
      buffer.erase(0, newline + 1);
      return result;
    }
    if (take_interrupt()) return {ReadStatus::Interrupted, {}};
    switch (read_chunk(buffer)) {
      case Chunk::Data:
        continue;
      case Chunk::Interrupted:
        take_interrupt();
        return {ReadStatus::Interrupted, {}};
      case Chunk::End:
        break;
    }
    if (buffer.empty()) return {ReadStatus::EndOfInput, {}};
    // A last line without its line feed still counts as a line.
    ReadResult result{ReadStatus::Line, finish_line(buffer)};
    buffer.clear();
    return result;
  }
}

bool stdin_is_terminal() { return is_console(stdin_handle()); }

EchoOff::EchoOff() {
  DWORD mode = 0;
  const HANDLE in = stdin_handle();
  if (is_console(in) && ::GetConsoleMode(in, &mode)) {
    saved_flags_ = mode;
    restored_needed_ = ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != FALSE;
  }
}

EchoOff::~EchoOff() {
  if (restored_needed_) ::SetConsoleMode(stdin_handle(), static_cast<DWORD>(saved_flags_));
}

}  // namespace quindle::console
