#include "core/platform/child.h"
#include "core/platform/child_lines.h"
#include "core/platform/spawn_win.h"
#include "core/platform/wintext.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quindle::child {

namespace {

using Clock = std::chrono::steady_clock;
using wintext::Handle;

constexpr std::size_t kReadChunk = 256 * 1024;
// Writes go in pieces; the time limit counts from the last piece taken.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Buffer sizes we ask of the system: a larger output pipe means fewer wake-ups for
// large results.
constexpr DWORD kOutputPipeSize = 1u << 20;
constexpr DWORD kPipeSize = 64 * 1024;
// How long the end waits for a terminated child to be gone.
constexpr auto kKillWait = std::chrono::milliseconds(5000);

DWORD wait_ms(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
}

// One overlapped read or write on our end of a pipe. Its OVERLAPPED and buffer stay
// put while the operation is pending, and nothing returns with one still pending.
struct Io {
  Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED overlapped{};

  enum class State { done, pending, failed };

  State begin_read(HANDLE pipe, char* buffer, DWORD size, DWORD& transferred) {
    reset();
    const BOOL ok = ::ReadFile(pipe, buffer, size, nullptr, &overlapped);
    return settle(pipe, ok, transferred);
  }
  State begin_write(HANDLE pipe, const char* bytes, DWORD size, DWORD& transferred) {
    reset();
    const BOOL ok = ::WriteFile(pipe, bytes, size, nullptr, &overlapped);
    return settle(pipe, ok, transferred);
  }
  // After the event was signalled.
  State finish(HANDLE pipe, DWORD& transferred) {
    return ::GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) ? State::done : State::failed;
  }
  // Takes back a pending operation; what it moved before that still counts.
  DWORD cancel(HANDLE pipe) {
    ::CancelIoEx(pipe, &overlapped);
    DWORD transferred = 0;
    if (!::GetOverlappedResult(pipe, &overlapped, &transferred, TRUE)) transferred = 0;
    return transferred;
  }

 private:
  void reset() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
  }
  State settle(HANDLE pipe, BOOL ok, DWORD& transferred) {
    transferred = 0;
    if (!ok) return ::GetLastError() == ERROR_IO_PENDING ? State::pending : State::failed;
    return ::GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) ? State::done : State::failed;
  }
};

// Anonymous pipes cannot be waited on together with an event, so each stream is a
// named pipe: our end overlapped, the child's end an ordinary inheritable handle.
struct Pipe {
  Handle ours;
  Handle childs;
};

bool make_pipe(Pipe& pipe, bool child_reads, DWORD size) {
  static std::atomic<unsigned> counter{0};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\quindle-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
    // One instance, made here: nobody else can be the other end.
    Handle ours(::CreateNamedPipeW(
        name.c_str(),
        (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, size, size, 0, nullptr));
    if (!ours.open()) {
      if (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_PIPE_BUSY) continue;  // name taken
      return false;
    }
    Handle childs(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit,
                                OPEN_EXISTING, 0, nullptr));
    if (!childs.open()) return false;
    pipe.ours = std::move(ours);
    pipe.childs = std::move(childs);
    return true;
  }
  return false;
}

}  // namespace

struct Child::Impl {
  process::windows::Started started;
  Handle input;
  Handle out;
  Handle err;
  Handle wake{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set: read_line returns closed
  Handle errors_done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set: stop reading the error stream
  RotatingLog log;
  std::thread error_reader;

  std::mutex write_mutex;  // guards input and write_io
  Io write_io;
  std::mutex state_mutex;  // guards ended
  bool ended = false;
  std::atomic<bool> interrupted{false};

  // Reader state.
  Io read_io;
  OutputLines lines;
  std::vector<char> scratch;

  Impl(std::filesystem::path log_path, std::size_t log_limit) : log(std::move(log_path), log_limit) {}

  ~Impl() {
    if (error_reader.joinable()) {
      ::SetEvent(errors_done.get());
      error_reader.join();
    }
  }

  bool exited(DWORD wait_ms) const { return ::WaitForSingleObject(started.process.get(), wait_ms) != WAIT_TIMEOUT; }

  // The error stream into the log until it ends, or until errors_done, then what the
  // pipe still holds. On its own thread: Windows cannot wait for two pipes and an
  // event unless each has its own operation in flight anyway.
  void read_errors() {
    Io io;
    std::vector<char> chunk(16384);
    const DWORD size = static_cast<DWORD>(chunk.size());
    for (;;) {
      DWORD n = 0;
      Io::State state = io.begin_read(err.get(), chunk.data(), size, n);
      if (state == Io::State::pending) {
        const HANDLE events[2] = {io.event.get(), errors_done.get()};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
          state = io.finish(err.get(), n);
        } else {
          log.append(std::string_view(chunk.data(), io.cancel(err.get())));
          drain_errors(chunk);
          return;
        }
      }
      if (state == Io::State::failed) return;
      log.append(std::string_view(chunk.data(), n));
    }
  }

  // What the error pipe holds now, without waiting.
  void drain_errors(std::vector<char>& chunk) {
    DWORD available = 0;
    while (::PeekNamedPipe(err.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      Io io;
      DWORD n = 0;
      if (io.begin_read(err.get(), chunk.data(), static_cast<DWORD>(chunk.size()), n) != Io::State::done) {
        io.cancel(err.get());
        return;
      }
      log.append(std::string_view(chunk.data(), n));
    }
  }
};

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv, const Options& options,
                                    std::string& error) {
  const auto launch = process::windows::program_launch(argv, error);
  if (!launch) return nullptr;
  Pipe in_pipe, out_pipe, err_pipe;
  if (!make_pipe(in_pipe, /*child_reads=*/true, kPipeSize) || !make_pipe(out_pipe, false, kOutputPipeSize) ||
      !make_pipe(err_pipe, false, kPipeSize)) {
    error = "cannot create pipes: " + wintext::error_text(::GetLastError());
    return nullptr;
  }
  process::Options spawn_options;
  spawn_options.working_directory = options.working_directory;
  spawn_options.extra_environment = options.extra_environment;
  const process::windows::ChildStreams streams{in_pipe.childs.get(), out_pipe.childs.get(), err_pipe.childs.get()};
  auto started = process::windows::start(*launch, argv[0], spawn_options, streams, /*kill_on_close=*/true, error);
  if (!started) return nullptr;

  auto impl = std::make_unique<Impl>(options.error_log, options.error_log_limit);
  impl->started = std::move(*started);
  impl->input = std::move(in_pipe.ours);
  impl->out = std::move(out_pipe.ours);
  impl->err = std::move(err_pipe.ours);
  // The child's ends close here with the pipes: the child holds its own copies, so
  // our reads end when it and everything it started are gone.
  Impl* c = impl.get();
  impl->error_reader = std::thread([c] { c->read_errors(); });
  return std::make_unique<Child>(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (impl_) end(std::chrono::milliseconds(0));
}

bool Child::write(std::string_view bytes, std::chrono::milliseconds limit) {
  Impl& c = *impl_;
  std::lock_guard lock(c.write_mutex);
  if (!c.input.open()) return false;
  while (!bytes.empty()) {
    const DWORD size = static_cast<DWORD>(std::min(bytes.size(), kWriteChunk));
    DWORD n = 0;
    Io::State state = c.write_io.begin_write(c.input.get(), bytes.data(), size, n);
    if (state == Io::State::pending) {
      const HANDLE events[2] = {c.write_io.event.get(), c.wake.get()};
      if (::WaitForMultipleObjects(2, events, FALSE, wait_ms(limit)) == WAIT_OBJECT_0) {
        state = c.write_io.finish(c.input.get(), n);
      } else {
        c.write_io.cancel(c.input.get());  // no room for `limit`, or interrupted
        return false;
      }
    }
    if (state == Io::State::failed || n == 0) {
      c.input.reset();  // the child closed its input
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

ReadStatus Child::read_line(std::string& line, std::size_t max_length) {
  Impl& c = *impl_;
  for (;;) {
    if (c.interrupted.load()) return ReadStatus::closed;
    if (const auto status = c.lines.next(line, max_length)) return *status;
    if (!c.out.open()) {
      // Output over: a last line without a line end still counts.
      return c.lines.rest(line) ? ReadStatus::line : ReadStatus::end;
    }
    // Through a scratch buffer: growing the line buffer ahead of each read would
    // fill megabytes with zeros for every piece the pipe hands over.
    c.scratch.resize(kReadChunk);
    DWORD n = 0;
    Io::State state = c.read_io.begin_read(c.out.get(), c.scratch.data(), static_cast<DWORD>(c.scratch.size()), n);
    if (state == Io::State::pending) {
      const HANDLE events[2] = {c.read_io.event.get(), c.wake.get()};
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
        state = c.read_io.finish(c.out.get(), n);
      } else {
        // Interrupted: bytes that arrived meanwhile are kept for a later call.
        n = c.read_io.cancel(c.out.get());
        c.lines.append(std::string_view(c.scratch.data(), n));
        return ReadStatus::closed;
      }
    }
    if (state == Io::State::failed) {
      c.out.reset();  // the child and everything it started have closed their output
      continue;
    }
    c.lines.append(std::string_view(c.scratch.data(), n));
  }
}

void Child::interrupt() {
  impl_->interrupted.store(true);
  ::SetEvent(impl_->wake.get());
}

bool Child::running() { return !impl_->exited(0); }

void Child::end(std::chrono::milliseconds grace) {
  Impl& c = *impl_;
  {
    std::lock_guard lock(c.state_mutex);
    if (c.ended) return;
    c.ended = true;
  }
  {
    std::lock_guard lock(c.write_mutex);
    c.input.reset();
  }
  c.exited(wait_ms(grace));
  // Before the tree goes, so a blocked reader is told `closed` rather than `end`.
  interrupt();
  // Whatever the server started (npx.cmd starts node) goes with it, exited or not.
  // Windows has no polite stop for a console program without a console of our own.
  ::TerminateJobObject(c.started.job.get(), 1);
  c.exited(wait_ms(kKillWait));
  ::SetEvent(c.errors_done.get());
  if (c.error_reader.joinable()) c.error_reader.join();
}

long Child::pid() const { return static_cast<long>(impl_->started.pid); }

}  // namespace quindle::child
