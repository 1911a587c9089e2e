#include "core/platform/fileio.h"

#include "core/platform/wintext.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>

namespace quindle::fileio {

namespace {

// A new empty file beside `path` that no one else has, opened for writing.
wintext::Handle create_temporary(const std::filesystem::path& path, std::wstring& temp_name) {
  static std::atomic<unsigned> counter{0};
  static constexpr wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // ".<name>." and six letters or digits, the shape stale temporaries are found by.
    unsigned long long mix = (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64() ^
                             (static_cast<unsigned long long>(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ull);
    std::wstring suffix = L".";
    for (int i = 0; i < 6; ++i, mix /= 62) suffix += kLetters[mix % 62];
    temp_name = (dir / (L"." + path.filename().wstring() + suffix)).wstring();
    wintext::Handle file(::CreateFileW(temp_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.open() || ::GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return {};
}

}  // namespace

bool replace_file(const std::filesystem::path& path, std::string_view content) {
  remove_stale_temporaries(path);
  std::wstring temp_name;
  wintext::Handle file = create_temporary(path, temp_name);
  if (!file.open()) return false;
  bool ok = true;
  while (ok && !content.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
    ok = ::WriteFile(file.get(), content.data(), chunk, &written, nullptr) != FALSE;
    content.remove_prefix(written);
  }
  ok = ok && ::FlushFileBuffers(file.get()) != FALSE;
  file.reset();
  // rename() on Windows refuses to replace an existing file; this replaces it, and
  // returns only once the new name is on disk.
  if (ok) {
    ok = ::MoveFileExW(temp_name.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         FALSE;
  }
  if (!ok) ::DeleteFileW(temp_name.c_str());
  return ok;
}

FileLock::FileLock(const std::filesystem::path& path) {
  // Shared for reading, writing and deleting: the byte-range lock, not the sharing mode,
  // is what keeps other programs waiting.
  wintext::Handle file(::CreateFileW(lock_path_of(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.open()) return;
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the range is free.
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return;
  handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

FileLock::~FileLock() {
  if (!held()) return;
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  ::UnlockFileEx(file, 0, 1, 0, &at);
  ::CloseHandle(file);
}

std::string_view native_line_end() { return "\r\n"; }

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A full buffer means the name may have been cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> user_data_dir() {
  PWSTR local = nullptr;
  // The known folder, not %LOCALAPPDATA%: the variable can be missing or stale in a service
  // or a program started with a cleaned environment.
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local);
  std::optional<std::filesystem::path> dir;
  if (SUCCEEDED(hr) && local && *local) dir = std::filesystem::path(local) / L"Quindle";
  ::CoTaskMemFree(local);
  return dir;
}

}  // namespace quindle::fileio
