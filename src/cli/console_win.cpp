#include "cli/console.h"

#include "core/base/text.h"
#include "core/platform/wintext.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace quindle::console {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_terminating{false};
std::atomic<bool> g_reading{false};

// Set by the control handler and by wake_signal_waiters(); a manual-reset event, so a
// wake before the wait is not lost.
HANDLE signal_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

struct ReadingScope {
  ReadingScope() { g_reading.store(true); }
  ~ReadingScope() {
    g_reading.store(false);
    // An interrupt the read left untaken is the turn watcher's again.
    if (g_interrupted.load()) ::SetEvent(signal_event());
  }
};

HANDLE stdin_handle() { return ::GetStdHandle(STD_INPUT_HANDLE); }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != FALSE;
}

// Runs on a thread of its own that the system starts for each Ctrl+C.
BOOL WINAPI on_control(DWORD event) {
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The console window closes: end the turn and its commands, then leave as at end of input.
    g_terminating.store(true);
    ::SetEvent(signal_event());
    if (g_reading.load()) ::CancelIoEx(stdin_handle(), nullptr);
    return TRUE;
  }
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted.store(true);
  ::SetEvent(signal_event());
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

void install_signal_handlers() {
  ::SetConsoleCtrlHandler(on_control, TRUE);
  // Programs the console runs for us print in its code page; ours is UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

bool take_interrupt() { return g_interrupted.exchange(false); }
bool interrupt_pending() { return g_interrupted.load(); }
bool terminating() { return g_terminating.load(); }

void wait_for_signal() {
  ::WaitForSingleObject(signal_event(), INFINITE);
  ::ResetEvent(signal_event());
}

void wake_signal_waiters() { ::SetEvent(signal_event()); }

// The control handler runs on a thread of its own: no thread needs to be kept clear.
std::thread start_signal_free_thread(std::function<void()> body) { return std::thread(std::move(body)); }

bool _terminal_takes_styles() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetConsoleMode(out, &mode) == FALSE) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles older than Windows 10 refuse the mode: they get the plain text.
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

TerminalSize terminal_size() {
  TerminalSize size;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info) != FALSE) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns > 0) size.columns = columns;
    if (rows > 0) size.rows = rows;
  }
  return size;
}

void write_out(std::string_view text) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(out)) {
    // The console takes UTF-16 whatever its code page.
    std::fflush(stdout);
    const std::wstring wide = wintext::widen(text);
    DWORD written = 0;
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool reading() { return g_reading.load(); }

namespace {

ReadResult read_plain() {
  std::string& buffer = pending_input();
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      ReadResult result{ReadStatus::Line, finish_line(std::string_view(buffer).substr(0, newline))};
      buffer.erase(0, newline + 1);
      return result;
    }
    if (terminating()) return {ReadStatus::EndOfInput, {}};
    if (take_interrupt()) return {ReadStatus::Interrupted, {}};
    switch (read_chunk(buffer)) {
      case Chunk::Data:
        continue;
      case Chunk::Interrupted:
        if (terminating()) return {ReadStatus::EndOfInput, {}};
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

// Turns console echo off for its lifetime when stdin is a console.
class EchoOff {
 public:
  EchoOff() {
    DWORD mode = 0;
    const HANDLE in = stdin_handle();
    if (is_console(in) && ::GetConsoleMode(in, &mode)) {
      saved_ = mode;
      restore_ = ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != FALSE;
    }
  }
  ~EchoOff() {
    if (restore_) ::SetConsoleMode(stdin_handle(), saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  DWORD saved_ = 0;
  bool restore_ = false;
};

}  // namespace

bool stdin_is_terminal() { return is_console(stdin_handle()); }

// The console's own line editing (cursor keys, F7 history) serves the prompts; it
// has no hook for completion.
namespace {

// The console's own line editing starts from what is in its input buffer: the text
// goes in as typed keys (line breaks as spaces, which would end the line).
void type_into_console(std::string_view text) {
  std::wstring wide = wintext::widen(text);
  std::vector<INPUT_RECORD> keys;
  for (wchar_t& c : wide) {
    if (c == L'\n' || c == L'\r') c = L' ';
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD record{};
      record.EventType = KEY_EVENT;
      record.Event.KeyEvent.bKeyDown = down;
      record.Event.KeyEvent.wRepeatCount = 1;
      record.Event.KeyEvent.uChar.UnicodeChar = c;
      keys.push_back(record);
    }
  }
  DWORD written = 0;
  if (!keys.empty()) WriteConsoleInputW(stdin_handle(), keys.data(), static_cast<DWORD>(keys.size()), &written);
}

}  // namespace

ReadResult read_line(std::string_view prompt, Recall, const Completer&, std::string_view initial) {
  ReadingScope scope;
  write(prompt);
  if (!initial.empty() && stdin_is_terminal()) type_into_console(initial);
  return read_plain();
}

ReadResult read_secret(std::string_view prompt) {
  ReadingScope scope;
  ReadResult result;
  {
    EchoOff no_echo;
    write(prompt);
    result = read_plain();
  }
  if (stdin_is_terminal()) write("\n");  // the typed line end was not echoed
  return result;
}

}  // namespace quindle::console
