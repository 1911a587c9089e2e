// A long-lived child process spoken to through its standard input and output (a
// tool server): lines in, lines out, its error stream kept in a bounded log, and an
// end in stages that takes everything it started with it (process group here, job
// object on Windows). Never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle::child {

struct Options {
  // Working directory of the child; empty: the caller's.
  std::filesystem::path working_directory;
  // Set on top of the caller's environment, replacing same names.
  std::vector<std::pair<std::string, std::string>> extra_environment;
  // Where the child's error stream goes; empty: it is read and dropped.
  std::filesystem::path error_log;
  // Once the log reaches this size it becomes `<log>.1` (replacing an older one) and
  // a new log starts, so a chatty child never fills the disk.
  std::size_t error_log_limit = 1u << 20;
};

enum class ReadStatus {
  line,      // a whole line was read
  end,       // the child closed its output (it exited, or is exiting)
  too_long,  // a line longer than the limit arrived; it was skipped to its end
  closed,    // interrupt() was called
};

// The child's error stream, appended to a file that is rotated at a size limit.
// Thread-safe; write failures are ignored (a log must never stop the child).
class RotatingLog {
 public:
  RotatingLog(std::filesystem::path path, std::size_t limit);
  void append(std::string_view bytes);

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
  std::size_t limit_;
  std::size_t size_ = 0;
  bool opened_ = false;
};

class Child {
 public:
  struct Impl;

  // Starts argv[0] (looked up on PATH; on Windows with PATHEXT, so `npx` finds
  // `npx.cmd`) with the arguments argv[1..]. nullptr with `error` set when it could
  // not be started ("cannot run npx: program not found"; on Windows also an argument
  // to a batch file that cmd.exe would read as its own syntax).
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv, const Options& options,
                                      std::string& error);

  explicit Child(std::unique_ptr<Impl> impl);
  // Ends the child at once (no grace) if end() was not called.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of `bytes` to the child's input. False when the child stopped reading
  // (closed its input or exited), the input was closed, or the pipe took nothing for
  // `limit`. Several threads may write; each write goes in whole.
  bool write(std::string_view bytes, std::chrono::milliseconds limit);

  // Blocks until a whole line of output (without its line end, "\n" or "\r\n"), the
  // end of the output, or interrupt(). Meanwhile the error stream is drained into
  // the log. One reader at a time.
  ReadStatus read_line(std::string& line, std::size_t max_length);

  // Makes a blocked read_line return `closed`, and every later one too.
  void interrupt();

  // False once the child has exited.
  bool running();

  // The staged end: closes the child's input, waits up to `grace` for it to exit,
  // then ends it and everything it started (terminate, then kill). Also interrupts
  // the reader. Calling it again does nothing.
  void end(std::chrono::milliseconds grace);

  // The operating system's process id (for tests and logs).
  long pid() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quindle::child
