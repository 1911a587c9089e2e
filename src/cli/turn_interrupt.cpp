#include "cli/turn_interrupt.h"

#include "cli/console.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quindle::cli {

TurnInterrupt::TurnInterrupt() {
  if (::pipe2(done_pipe_, O_CLOEXEC) != 0) done_pipe_[0] = done_pipe_[1] = -1;
  // The signals stay with the main thread, whose blocked reads they must end.
  sigset_t console_signals, previous;
  sigemptyset(&console_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&console_signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &console_signals, &previous);
  watcher_ = std::thread([this] { watch(); });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TurnInterrupt::~TurnInterrupt() { finish(); }

bool TurnInterrupt::finish() {
  if (done_pipe_[1] >= 0) {
    ::close(done_pipe_[1]);
    done_pipe_[1] = -1;
  }
  if (watcher_.joinable()) watcher_.join();
  if (done_pipe_[0] >= 0) {
    ::close(done_pipe_[0]);
    done_pipe_[0] = -1;
  }
  // An interrupt that came too late for the watcher still belongs to this turn.
  if (!interrupted_.load() && (console::terminating() || console::take_interrupt())) interrupted_.store(true);
  return interrupted_.load();
}

void TurnInterrupt::abandon() {
  interrupted_.store(true);
  stop_.set();  // also ends running commands: the console hands it over as their cancel signal
  holder_.close_current();
}

void TurnInterrupt::watch() {
  // Woken by a signal or by finish(); nothing is polled on a timer.
  for (;;) {
    // A prompt that is reading takes the interrupt as its own answer.
    if (console::terminating() ||
        (console::interrupt_pending() && !console::reading() && console::take_interrupt())) {
      abandon();
      return;
    }
    pollfd fds[2] = {{console::signal_wakeup_fd(), POLLIN, 0}, {done_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    console::drain_signal_wakeups();
  }
}

}  // namespace quindle::cli
