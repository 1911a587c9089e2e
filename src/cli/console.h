// The console program's terminal: line reads (through the line editor when standard
// input is a terminal), output, and the signals that end a read or the program.
// Reads are interruptible: Ctrl+C ends a waiting read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quindle::console {

enum class ReadStatus { Line, EndOfInput, Interrupted };

struct ReadResult {
  ReadStatus status = ReadStatus::EndOfInput;
  std::string line;  // without its line feed; invalid UTF-8 replaced by U+FFFD
  bool ok() const { return status == ReadStatus::Line; }
};

// Installs handlers without SA_RESTART, so a blocked read returns: SIGINT marks an
// interrupt; SIGTERM and SIGHUP mark the end of the program (reads then report end
// of input).
void install_signal_handlers();
// True once after each Ctrl+C; clears the flag.
bool take_interrupt();
// True while an interrupt is pending (does not clear it).
bool interrupt_pending();
// True once SIGTERM or SIGHUP has arrived.
bool terminating();
// Blocks until one of the signals above arrives or wake_signal_waiters() is called;
// a wake that came before the wait ends it at once. For threads that wait on the
// signals and on something else at once.
void wait_for_signal();
void wake_signal_waiters();
// Starts a thread that never takes the signals above: they stay with the main
// thread, whose blocked reads they must end.
std::thread start_signal_free_thread(std::function<void()> body);

// What Tab does at the terminal prompt: text inserted at the cursor, or, when there is
// none, choices shown under the line.
struct Completion {
  std::string insert;
  std::vector<std::string> choices;
};
using Completer = std::function<Completion(std::string_view before_cursor)>;

// Whether a typed line may be recalled with Up later in this run.
enum class Recall { Keep, Forget };

// Writes the prompt (flushed), then reads one line from standard input. `complete`
// serves Tab where the line editor runs. At a terminal the line starts as `initial`
// (one line), ready to be changed.
ReadResult read_line(std::string_view prompt, Recall recall = Recall::Keep, const Completer& complete = {},
                     std::string_view initial = {});

// Reads one line with echo off and never through the editor's history (passwords).
ReadResult read_secret(std::string_view prompt);

// True while a read waits for input.
bool reading();

// True when standard input is a terminal.
bool stdin_is_terminal();
// Standard input to its end, or until more than `limit` bytes are read, as bytes.
std::string read_all_input(std::size_t limit);

// Writes text to standard output and flushes (text held by write_later goes first).
void write(std::string_view text);
// Holds text back for the next write or flush: a streamed reply is written once per
// network read rather than once per piece.
void write_later(std::string_view text);
// Writes whatever is held back and flushes.
void flush();
// The platform's own unbuffered write of text to standard output.
void write_out(std::string_view text);

// Whether replies are drawn with terminal styles: standard output is a terminal that
// takes them (on Windows, one whose virtual-terminal processing could be switched
// on), NO_COLOR is unset or empty, TERM is not "dumb" and --plain was not given.
// Everywhere else the output stays the plain text, byte for byte.
bool styled();
void set_plain(bool plain);

// Text that did not come from the program (replies, command output, what servers and
// tools send, names and error details from them) as it may be written: where styles
// are drawn, its control characters become visible placeholders, so only the
// program's own sequences reach the terminal; elsewhere it stays byte for byte.
std::string untrusted(std::string_view text);

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};
// The size of the terminal on standard output (80 x 24 when it cannot be read).
TerminalSize terminal_size();
// The platform's part of styled(): a terminal that takes escape sequences.
bool _terminal_takes_styles();

}  // namespace quindle::console
