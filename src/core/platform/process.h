// Child processes: a program with arguments (no shell) or a command line through
// the system shell, with both output streams captured, optional input, and a time
// limit after which the child and everything it started are killed. Never throws.
#pragma once

#include "core/base/records.h"
#include "core/platform/output_capture.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle::process {

struct Options {
  // Working directory of the child; empty: the caller's.
  std::filesystem::path working_directory;
  // The child's whole environment as NAME=value entries; nullopt: the caller's.
  std::optional<std::vector<std::string>> environment;
  // Set on top of the environment above (or the caller's), replacing same names.
  std::vector<std::pair<std::string, std::string>> extra_environment;
  // Written to the child's standard input, which is then closed; nullopt: empty
  // input. A child never reads the caller's terminal or the lines meant for it.
  std::optional<std::string> input;
  // Zero means no limit. Callers pass their product limit (tools, model programs).
  std::chrono::milliseconds time_limit{0};
  // After the time limit the process group gets SIGTERM, then SIGKILL this much later.
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  // Once the child has exited, output pipes still held open by something it left
  // running (`sleep 60 &`, setsid) are read until they have been quiet this long.
  std::chrono::milliseconds orphan_grace{std::chrono::seconds(2)};
  // When set, the child and its group are ended as at the time limit.
  const StopSignal* stop = nullptr;
  // Bytes kept of each output stream: past this, its first and last halves (see
  // Result::out_left_out), so memory stays bounded whatever the child prints. 0: all.
  std::size_t output_limit = 4u << 20;
};

enum class Outcome {
  Exited,      // ran to its end; see exit_code
  TimedOut,    // killed at the time limit (with everything it started)
  NotStarted,  // could not be started; see error
};

struct Result {
  Outcome outcome = Outcome::NotStarted;
  // Exit status for Exited: the exit code, or minus the signal number when a
  // signal ended the child.
  int exit_code = 0;
  std::string out;    // standard output, raw bytes
  std::string err;    // standard error, raw bytes
  // Where the middle of an output longer than Options::output_limit was left out.
  LeftOut out_left_out;
  LeftOut err_left_out;
  std::string error;  // NotStarted: what went wrong, e.g. "python9: No such file or directory"

  bool exited() const { return outcome == Outcome::Exited; }
  bool timed_out() const { return outcome == Outcome::TimedOut; }
  bool started() const { return outcome != Outcome::NotStarted; }
};

// Runs argv[0] with the arguments argv[1..]. A program name without a slash is looked
// up on the caller's PATH (also when a different environment is given).
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Runs a command line through the system shell (/bin/sh -c here).
Result run_shell(const std::string& command_line, const Options& options = {});

// The full path of a program found on the caller's PATH, or nullopt.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The program that runs PowerShell scripts, or nullopt when there is none.
std::optional<std::string> powershell_program();

// The encoding of what shell commands print: "GBK" on Windows, "UTF-8" elsewhere.
std::string_view output_encoding();

// The system's default code page for model programs (a name ICU knows).
std::string system_code_page();

// This program's command-line arguments (without the program itself) as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// Removes a variable from this program's environment, so children never see it.
void unset_variable(const std::string& name);

}  // namespace quindle::process
