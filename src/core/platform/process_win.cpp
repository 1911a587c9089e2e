#include "core/platform/process.h"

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

std::wstring environment_variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(n < size ? n : 0);
  return value;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

bool ends_with_ignoring_case(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() && same_name(text.substr(text.size() - suffix.size()), suffix);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<std::wstring> split(const std::wstring& list, wchar_t separator) {
  std::vector<std::wstring> items;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = list.find(separator, begin);
    std::wstring item = list.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
    // PATH entries may be quoted.
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) items.push_back(std::move(item));
    if (end == std::wstring::npos) break;
    begin = end + 1;
  }
  return items;
}

// `base` as given when it names a file with an extension, else `base` with the
// first extension of PATHEXT that names a file.
std::optional<std::wstring> with_extension(const std::wstring& base, const std::vector<std::wstring>& extensions) {
  const std::size_t last_part = base.find_last_of(L"\\/");
  const std::size_t dot = base.rfind(L'.');
  const bool has_extension = dot != std::wstring::npos && (last_part == std::wstring::npos || dot > last_part);
  if (has_extension && is_file(base)) return base;
  for (const std::wstring& extension : extensions) {
    if (is_file(base + extension)) return base + extension;
  }
  return std::nullopt;
}

std::optional<std::wstring> search_program(const std::wstring& name) {
  std::wstring pathext = environment_variable(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  const std::vector<std::wstring> extensions = split(pathext, L';');
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return with_extension(name, extensions);
  for (std::wstring dir : split(environment_variable(L"PATH"), L';')) {
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (auto found = with_extension(dir + name, extensions)) return found;
  }
  return std::nullopt;
}

// One argument quoted so that the C runtime's command-line parser (and
// CommandLineToArgvW) gives it back unchanged.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

std::wstring comspec() {
  std::wstring shell = environment_variable(L"ComSpec");
  return shell.empty() ? std::wstring(L"cmd.exe") : shell;
}

// What CreateProcessW receives: the program file and the whole command line.
struct Launch {
  std::wstring application;
  std::wstring command_line;
};

// cmd.exe /s /c "<line>": with /s cmd removes just the outer quotes and runs the
// rest exactly as written.
Launch shell_launch(const std::wstring& line) {
  const std::wstring shell = comspec();
  return {shell, quote_argument(shell) + L" /s /c \"" + line + L"\""};
}

// A batch file runs inside cmd.exe, which reads %, quotes and line breaks in its
// arguments as its own syntax; such arguments are refused rather than escaped.
std::optional<Launch> batch_launch(const std::wstring& file, const std::vector<std::string>& argv,
                                   std::string& error) {
  std::wstring line = L"\"" + file + L"\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::wstring arg = widen(argv[i]);
    if (arg.find_first_of(L"%\"\r\n") != std::wstring::npos) {
      error = "cannot run " + argv[0] + ": an argument to a batch file holds %, \" or a line break";
      return std::nullopt;
    }
    line += L' ';
    line += arg.empty() || arg.find_first_of(L" \t&|<>^(),;=!") != std::wstring::npos ? L"\"" + arg + L"\"" : arg;
  }
  return shell_launch(line);
}

// The child's environment block (sorted by name without case, as Windows asks),
// or an empty text for the caller's own.
std::wstring environment_block(const Options& options) {
  if (!options.environment && options.extra_environment.empty()) return {};
  std::vector<std::wstring> entries;
  if (options.environment) {
    for (const std::string& entry : *options.environment) entries.push_back(widen(entry));
  } else if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) entries.emplace_back(entry);
    ::FreeEnvironmentStringsW(block);
  }
  // Names are compared from the second character: "=C:" entries start with "=".
  auto name_of = [](const std::wstring& entry) {
    return std::wstring_view(entry).substr(0, entry.find(L'=', 1));
  };
  for (const auto& [name, value] : options.extra_environment) {
    const std::wstring wide_name = widen(name);
    std::erase_if(entries, [&](const std::wstring& entry) { return same_name(name_of(entry), wide_name); });
    entries.push_back(wide_name + L"=" + widen(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = name_of(a), y = name_of(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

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
  Handle process;
  Handle job;
  Handle input;
  Handle out;
  Handle err;
};

std::optional<Started> start(const Launch& launch, const std::string& program, const Options& options,
                             Result& result) {
  Pipe in_pipe, out_pipe, err_pipe;
  Handle child_stdin;
  // Without input the child still gets a pipe of its own, which ends at once: it
  // never reads the console the user types into.
  if (!make_pipe(in_pipe, /*child_reads=*/true)) {
    result.error = "cannot create pipes: " + wintext::error_text(::GetLastError());
    return std::nullopt;
  }
  child_stdin = std::move(in_pipe.read_end);
  if (!make_pipe(out_pipe, false) || !make_pipe(err_pipe, false)) {
    result.error = "cannot create pipes: " + wintext::error_text(::GetLastError());
    return std::nullopt;
  }

  // Only these three handles reach the child: a pipe end of a run started at the
  // same time on another thread must not, or that run would never see its end.
  HANDLE inherited[3] = {child_stdin.get(), out_pipe.write_end.get(), err_pipe.write_end.get()};
  const DWORD inherited_count = child_stdin.open() ? 3 : 2;
  HANDLE* inherited_first = child_stdin.open() ? inherited : inherited + 1;
  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_first,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    result.error = "cannot start " + program + ": " + wintext::error_text(::GetLastError());
    return std::nullopt;
  }
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attribute_guard{attributes};

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin.get();
  startup.StartupInfo.hStdOutput = out_pipe.write_end.get();
  startup.StartupInfo.hStdError = err_pipe.write_end.get();
  startup.lpAttributeList = attributes;

  // Every process the child starts joins the job, so a time-out ends the whole tree.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.open()) {
    result.error = "cannot start " + program + ": " + wintext::error_text(::GetLastError());
    return std::nullopt;
  }

  std::wstring command_line = launch.command_line;
  std::wstring environment = environment_block(options);
  const std::wstring directory = options.working_directory.empty() ? std::wstring() : options.working_directory.wstring();
  // A new process group keeps the console's Ctrl+C away from the child, as a process
  // group does elsewhere: the runner ends it itself. A windowed caller gets no
  // console window flashing up for each command.
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NEW_PROCESS_GROUP;
  if (::GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(launch.application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info)) {
    const DWORD error = ::GetLastError();
    if (!directory.empty() && !is_directory(directory)) {
      result.error = "cannot change to folder " + narrow(directory) + ": " + wintext::error_text(error);
    } else {
      result.error = "cannot run " + program + ": " + wintext::error_text(error);
    }
    return std::nullopt;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    result.error = "cannot start " + program + ": " + wintext::error_text(error);
    return std::nullopt;
  }
  ::ResumeThread(thread.get());

  Started started;
  started.process = std::move(process);
  started.job = std::move(job);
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
    if (!reaped) reaped = ::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0;
    if (reaped && !child.out.open() && !child.err.open()) break;

    const auto now = Clock::now();
    if (got_some) last_output = now;
    // Something the command left running may hold the pipes open: once the command
    // itself has ended and they have been quiet a while, what it printed is all.
    if (reaped && phase == Phase::Running && now - last_output >= options.orphan_grace) break;
    const bool cancelled = options.cancel != nullptr && options.cancel->is_set();
    if (phase == Phase::Running && (cancelled || (deadline && now >= *deadline))) {
      result.outcome = Outcome::TimedOut;
      // Windows has no polite stop for a console child without its own console:
      // the whole job ends at once.
      ::TerminateJobObject(child.job.get(), 1);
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
      ::WaitForSingleObject(child.process.get(), wait_ms);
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
  if (!reaped) ::WaitForSingleObject(child.process.get(), 5000);
  DWORD code = 0;
  ::GetExitCodeProcess(child.process.get(), &code);
  if (result.outcome != Outcome::TimedOut) result.outcome = Outcome::Exited;
  result.exit_code = static_cast<int>(code);
}

Result run_launch(const Launch& launch, const std::string& program, const Options& options) {
  Result result;
  std::optional<Started> child = start(launch, program, options, result);
  if (!child) return result;
  supervise(*child, options, result);
  return result;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (auto found = search_program(widen(name))) return std::filesystem::path(*found);
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "no program given";
    return result;
  }
  const std::optional<std::wstring> program = search_program(widen(argv[0]));
  if (!program) {
    result.error = "cannot run " + argv[0] + ": program not found";
    return result;
  }
  if (ends_with_ignoring_case(*program, L".bat") || ends_with_ignoring_case(*program, L".cmd")) {
    const std::optional<Launch> launch = batch_launch(*program, argv, result.error);
    return launch ? run_launch(*launch, argv[0], options) : result;
  }
  Launch launch{*program, {}};
  for (const std::string& arg : argv) {
    if (!launch.command_line.empty()) launch.command_line += L' ';
    launch.command_line += quote_argument(widen(arg));
  }
  return run_launch(launch, argv[0], options);
}

Result run_shell(const std::string& command_line, const Options& options) {
  return run_launch(shell_launch(widen(command_line)), "cmd", options);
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
