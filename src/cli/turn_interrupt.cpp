#include "cli/turn_interrupt.h"

#include "cli/console.h"

namespace quindle::cli {

TurnInterrupt::TurnInterrupt() {
  watcher_ = console::start_signal_free_thread([this] { watch(); });
}

TurnInterrupt::~TurnInterrupt() { finish(); }

bool TurnInterrupt::finish() {
  if (watcher_.joinable()) {
    done_.store(true);
    console::wake_signal_waiters();
    watcher_.join();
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
    if (done_.load()) return;
    // A prompt that is reading takes the interrupt as its own answer.
    if (console::terminating() ||
        (console::interrupt_pending() && !console::reading() && console::take_interrupt())) {
      abandon();
      return;
    }
    console::wait_for_signal();
  }
}

}  // namespace quindle::cli
