// Starting a child process on Windows: the pieces the one-shot runner
// (process_win.cpp) and the long-lived child (child_win.cpp) share.
#pragma once

#include "core/platform/process.h"
#include "core/platform/wintext.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace quindle::process::windows {

// What CreateProcessW receives: the program file and the whole command line.
struct Launch {
  std::wstring application;
  std::wstring command_line;
};

// The full path of `name`: as given when it holds a folder, else the first match on
// PATH, each tried as written (with an extension) and with each extension of PATHEXT.
std::optional<std::wstring> search_program(const std::wstring& name);

// argv[0] found on PATH and started with argv[1..] quoted so that it reads them back
// unchanged. A batch file (.bat, .cmd: `npx` is `npx.cmd`) runs through %ComSpec%;
// an argument cmd.exe would read as its own syntax is refused with `error` set.
std::optional<Launch> program_launch(const std::vector<std::string>& argv, std::string& error);

// A command line run by %ComSpec% exactly as written.
Launch shell_launch(const std::wstring& line);

// The handles the child gets as its standard streams; they must be inheritable.
struct ChildStreams {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

struct Started {
  wintext::Handle process;
  // Every process the child starts joins it, so ending the job ends the whole tree.
  wintext::Handle job;
  unsigned long pid = 0;
};

// Starts `launch` in a job object of its own, in a process group of its own (the
// console's Ctrl+C is ours to pass on), with the working directory and environment
// of `options`. With `kill_on_close` the tree also ends when the job's last handle
// closes, so it cannot outlive this program. On failure sets `error` ("cannot run
// <program>: ...") and returns nothing.
std::optional<Started> start(const Launch& launch, const std::string& program, const Options& options,
                             const ChildStreams& streams, bool kill_on_close, std::string& error);

}  // namespace quindle::process::windows
