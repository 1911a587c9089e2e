#include "core/platform/process.h"

#include "core/platform/spawn_win.h"
#include "core/platform/wintext.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace quindle::process {

namespace {

using Clock = std::chrono::steady_clock;
using wintext::Handle;
using wintext::narrow;
using wintext::widen;

// How long reading goes on after the job was ended; a pipe still held open by a
// process outside the job is not waited for.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);
// Pipes are polled; the pause grows while nothing arrives, and stays short
// enough that a cancel request is seen at once.
constexpr DWORD kMaxPollPauseMs = 16;

struct Pipe {
  Handle read_end;
  Handle write_end;
};

// A pipe whose `child_end` (read or write) is inherited by the child; ours is not.
bool make_pipe(Pipe& pipe, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  pipe.read_end.reset(read_end);
  pipe.write_end.reset(write_end);
  HANDLE ours = child_reads ? write_end : read_end;
  return ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0) != FALSE;
}

struct Started {
  windows::Started child;
  Handle input;
  Handle out;
  Handle err;
};

std::optional<Started> start(const windows::Launch& launch, const std::string& program, const Options& options,
                             Result& result) {
  Pipe in_pipe, out_pipe, err_pipe;
  // Without input the child still gets a pipe of its own, which ends at once: it
  // never reads the console the user types into.
  if (!make_pipe(in_pipe, /*child_reads=*/true) || !make_pipe(out_pipe, false) || !make_pipe(err_pipe, false)) {
    result.error = "cannot create pipes: " + wintext::error_text(::GetLastError());
    return std::nullopt;
  }
  const windows::ChildStreams streams{in_pipe.read_end.get(), out_pipe.write_end.get(), err_pipe.write_end.get()};
  auto child = windows::start(launch, program, options, streams, /*kill_on_close=*/false, result.error);
  if (!child) return std::nullopt;
  Started started;
  started.child = std::move(*child);
  started.input = std::move(in_pipe.write_end);
  started.out = std::move(out_pipe.read_end);
  started.err = std::move(err_pipe.read_end);
  return started;
}

// Reads what the pipe holds without blocking; false once it has ended.
bool drain(Handle& pipe, OutputCapture& sink, bool& got_some) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char buffer[65536];
    DWORD n = 0;
    const DWORD wanted = std::min<DWORD>(available, sizeof buffer);
    if (!::ReadFile(pipe.get(), buffer, wanted, &n, nullptr)) return false;
    sink.append(std::string_view(buffer, n));
    got_some = got_some || n > 0;
  }
}

void supervise(Started& child, const Options& options, Result& result) {
  // Input goes through its own thread: a write blocks until the child reads. The
  // thread closes the pipe when done, so the child sees the end of its input.
  std::thread feeder;
  std::mutex input_mutex;
  if (child.input.open()) {
    feeder = std::thread([&child, &options, &input_mutex] {
      static const std::string nothing;
      const std::string& input = options.input ? *options.input : nothing;
      std::size_t offset = 0;
      while (offset < input.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - offset, 65536));
        if (!::WriteFile(child.input.get(), input.data() + offset, chunk, &n, nullptr)) break;  // child stopped reading
        offset += n;
      }
      std::lock_guard lock(input_mutex);
      child.input.reset();
    });
  }

  enum class Phase { Running, Killed } phase = Phase::Running;
  std::optional<Clock::time_point> deadline;
  if (options.time_limit.count() > 0) deadline = Clock::now() + options.time_limit;
  bool reaped = false;
  DWORD pause_ms = 1;
  auto last_output = Clock::now();
  OutputCapture out(options.output_limit);
  OutputCapture err(options.output_limit);

  for (;;) {
    bool got_some = false;
    if (child.out.open() && !drain(child.out, out, got_some)) child.out.reset();
    if (child.err.open() && !drain(child.err, err, got_some)) child.err.reset();
    if (!reaped) reaped = ::WaitForSingleObject(child.child.process.get(), 0) == WAIT_OBJECT_0;
    if (reaped && !child.out.open() && !child.err.open()) break;

    const auto now = Clock::now();
    if (got_some) last_output = now;
    // Something the command left running may hold the pipes open: once the command
    // itself has ended and they have been quiet a while, what it printed is all.
    if (reaped && phase == Phase::Running && now - last_output >= options.orphan_grace) break;
    const bool cancelled = options.stop != nullptr && options.stop->is_set();
    if (phase == Phase::Running && (cancelled || (deadline && now >= *deadline))) {
      result.outcome = Outcome::TimedOut;
      // Windows has no polite stop for a console child without its own console:
      // the whole job ends at once.
      ::TerminateJobObject(child.child.job.get(), 1);
      phase = Phase::Killed;
      deadline = now + kDrainAfterKill;
      continue;
    }
    if (phase == Phase::Killed && now >= *deadline) break;

    pause_ms = got_some ? 1 : std::min<DWORD>(pause_ms * 2, kMaxPollPauseMs);
    DWORD wait_ms = pause_ms;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, wait_ms));
    }
    if (reaped) {
      ::Sleep(wait_ms);
    } else {
      ::WaitForSingleObject(child.child.process.get(), wait_ms);
    }
  }

  if (feeder.joinable()) {
    {
      // A write still blocked has a reader that will never read: cut it loose.
      std::lock_guard lock(input_mutex);
      if (child.input.open()) ::CancelIoEx(child.input.get(), nullptr);
    }
    feeder.join();
  }
  child.out.reset();
  child.err.reset();
  result.out = out.finish(output_encoding(), result.out_left_out);
  result.err = err.finish(output_encoding(), result.err_left_out);
  if (!reaped) ::WaitForSingleObject(child.child.process.get(), 5000);
  DWORD code = 0;
  ::GetExitCodeProcess(child.child.process.get(), &code);
  if (result.outcome != Outcome::TimedOut) result.outcome = Outcome::Exited;
  result.exit_code = static_cast<int>(code);
}

Result run_launch(const windows::Launch& launch, const std::string& program, const Options& options) {
  Result result;
  std::optional<Started> child = start(launch, program, options, result);
  if (!child) return result;
  supervise(*child, options, result);
  return result;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (auto found = windows::search_program(widen(name))) return std::filesystem::path(*found);
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  Result result;
  const std::optional<windows::Launch> launch = windows::program_launch(argv, result.error);
  return launch ? run_launch(*launch, argv[0], options) : result;
}

Result run_shell(const std::string& command_line, const Options& options) {
  return run_launch(windows::shell_launch(widen(command_line)), "cmd", options);
}

std::optional<std::string> powershell_program() { return std::string("powershell.exe"); }

std::string_view output_encoding() { return "GBK"; }

std::string system_code_page() {
  const UINT code_page = ::GetACP();
  // ICU knows the UTF-8 code page by its own name only.
  return code_page == CP_UTF8 ? std::string("UTF-8") : "windows-" + std::to_string(code_page);
}

std::vector<std::string> arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line has every character.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void unset_variable(const std::string& name) {
  // Both copies: the one children inherit and the C runtime's own.
  ::SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  ::_wputenv_s(widen(name).c_str(), L"");
}

}  // namespace quindle::process
