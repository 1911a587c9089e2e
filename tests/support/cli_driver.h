// Drives a copy of quindle-cli placed in a temporary base folder: through pipes
// (whole screens) or through a pseudo-terminal (echo, Ctrl+C).
#pragma once

#include "support/scratch_dir.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace quindle::testing {

struct CliRun {
  std::string out;
  std::string err;
  int exit_code = -1;
};

// A base folder holding a copy of the console program.
class CliBase {
 public:
  CliBase();
  const ScratchDir& dir() const { return dir_; }
  std::filesystem::path program() const { return dir_ / "quindle-cli"; }

  // Runs the program with the input on a pipe, environment additions on top.
  CliRun run(const std::vector<std::string>& args, const std::string& input,
             const std::vector<std::pair<std::string, std::string>>& env = {}) const;

 private:
  ScratchDir dir_;
};

// The program on a pseudo-terminal.
class PtySession {
 public:
  PtySession(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env);
  ~PtySession();

  void send(const std::string& keys);
  // Types `line`, waits for its echo, then presses Enter. Returns where the screen stood
  // before Enter: the line editor redraws the prompt as keys are typed, so what the line
  // caused is read from there on.
  std::size_t enter(const std::string& line);
  // Reads until the screen text from offset `from` on contains `needle` (true) or the
  // deadline passes.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::size_t from = 0);
  // Everything read so far.
  const std::string& screen() const { return screen_; }
  // Waits for the program to end; its exit code, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

}  // namespace quindle::testing
