// Console input and output shared by the console program and the core's console
// prompts (consent, asker). Reads are interruptible: Ctrl+C ends a waiting read.
#pragma once

#include <string>
#include <string_view>

namespace quindle::console {

enum class ReadStatus { Line, EndOfInput, Interrupted };

struct ReadResult {
  ReadStatus status = ReadStatus::EndOfInput;
  std::string line;  // without its line feed; invalid UTF-8 replaced by U+FFFD
  bool ok() const { return status == ReadStatus::Line; }
};

// Installs a SIGINT handler without SA_RESTART, so a blocked read returns.
void install_interrupt_handler();
// True once after each Ctrl+C; clears the flag.
bool take_interrupt();
// True while an interrupt is pending (does not clear it).
bool interrupt_pending();

// Writes the prompt (flushed), then reads one line from standard input.
ReadResult read_line(std::string_view prompt);

// True while read_line waits for input.
bool reading();

// True when standard input is a terminal.
bool stdin_is_terminal();

// Writes text to standard output and flushes (text held by write_later goes first).
void write(std::string_view text);
// Holds text back for the next write or flush: a streamed reply is written once per
// network read rather than once per piece.
void write_later(std::string_view text);
// Writes whatever is held back and flushes.
void flush();

// Turns terminal echo off for the lifetime of the guard when stdin is a terminal.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool restored_needed_ = false;
  unsigned long saved_flags_ = 0;
};

}  // namespace quindle::console
