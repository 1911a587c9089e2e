#include "core/platform/spawn_win.h"

#include <algorithm>
#include <cwchar>

namespace quindle::process::windows {

namespace {

using wintext::Handle;
using wintext::narrow;
using wintext::widen;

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

// A batch file runs inside cmd.exe, which reads %, quotes and line breaks as its own
// syntax wherever they stand; such text is refused rather than escaped. Everything
// else that cmd would split on or act upon (& | < > ^ and the separators) is quoted,
// and a backslash before a closing quote is doubled: batch files mostly hand their
// arguments on to a program (npx.cmd to node), whose parser reads \" as a quote.
std::optional<Launch> batch_launch(const std::wstring& file, const std::vector<std::string>& argv,
                                   std::string& error) {
  if (file.find(L'%') != std::wstring::npos) {
    error = "cannot run " + argv[0] + ": the path of a batch file holds %";
    return std::nullopt;
  }
  std::wstring line = L"\"" + file + L"\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::wstring arg = widen(argv[i]);
    if (arg.find_first_of(L"%\"\r\n") != std::wstring::npos) {
      error = "cannot run " + argv[0] + ": an argument to a batch file holds %, \" or a line break";
      return std::nullopt;
    }
    line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t&|<>^(),;=!") == std::wstring::npos) {
      line += arg;
      continue;
    }
    const std::size_t trailing = arg.size() - (arg.find_last_not_of(L'\\') + 1);
    line += L"\"" + arg + std::wstring(trailing, L'\\') + L"\"";
  }
  // /d: no AutoRun commands from the registry; /v:off: no !name! expansion, whatever
  // the registry says; /s /c: the outer quotes go and the rest runs as written.
  const std::wstring shell = comspec();
  return Launch{shell, quote_argument(shell) + L" /d /v:off /s /c \"" + line + L"\""};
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

}  // namespace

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

std::optional<Launch> program_launch(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program given";
    return std::nullopt;
  }
  const std::optional<std::wstring> program = search_program(widen(argv[0]));
  if (!program) {
    error = "cannot run " + argv[0] + ": program not found";
    return std::nullopt;
  }
  if (ends_with_ignoring_case(*program, L".bat") || ends_with_ignoring_case(*program, L".cmd")) {
    return batch_launch(*program, argv, error);
  }
  Launch launch{*program, {}};
  for (const std::string& arg : argv) {
    if (!launch.command_line.empty()) launch.command_line += L' ';
    launch.command_line += quote_argument(widen(arg));
  }
  return launch;
}

Launch shell_launch(const std::wstring& line) {
  const std::wstring shell = comspec();
  return {shell, quote_argument(shell) + L" /s /c \"" + line + L"\""};
}

std::optional<Started> start(const Launch& launch, const std::string& program, const Options& options,
                             const ChildStreams& streams, bool kill_on_close, std::string& error) {
  // Only these handles reach the child: a pipe end of a child started at the same
  // time on another thread must not, or that child would never see its end.
  HANDLE inherited[3] = {streams.input, streams.output, streams.error};
  const DWORD inherited_count = streams.input != nullptr ? 3 : 2;
  HANDLE* inherited_first = streams.input != nullptr ? inherited : inherited + 1;
  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
    error = "cannot start " + program + ": " + wintext::error_text(::GetLastError());
    return std::nullopt;
  }
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attribute_guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_first,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    error = "cannot start " + program + ": " + wintext::error_text(::GetLastError());
    return std::nullopt;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.input;
  startup.StartupInfo.hStdOutput = streams.output;
  startup.StartupInfo.hStdError = streams.error;
  startup.lpAttributeList = attributes;

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.open()) {
    error = "cannot start " + program + ": " + wintext::error_text(::GetLastError());
    return std::nullopt;
  }
  if (kill_on_close) {
    // Without it the tree still ends at end(); this covers a crash of ours. A system
    // that refuses the limit still gets that.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  std::wstring command_line = launch.command_line;
  std::wstring environment = environment_block(options);
  const std::wstring directory = options.working_directory.empty() ? std::wstring() : options.working_directory.wstring();
  // A new process group keeps the console's Ctrl+C away from the child, as a process
  // group does elsewhere: the caller ends it itself. A windowed caller gets no
  // console window flashing up for each child.
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NEW_PROCESS_GROUP;
  if (::GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(launch.application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info)) {
    const DWORD code = ::GetLastError();
    if (!directory.empty() && !is_directory(directory)) {
      error = "cannot change to folder " + narrow(directory) + ": " + wintext::error_text(code);
    } else {
      error = "cannot run " + program + ": " + wintext::error_text(code);
    }
    return std::nullopt;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Suspended until it is in the job, so nothing it starts can escape.
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    error = "cannot start " + program + ": " + wintext::error_text(code);
    return std::nullopt;
  }
  ::ResumeThread(thread.get());

  Started started;
  started.process = std::move(process);
  started.job = std::move(job);
  started.pid = info.dwProcessId;
  return started;
}

}  // namespace quindle::process::windows
