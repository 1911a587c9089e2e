#include "cli/turn_interrupt.h"

#include "core/console.h"
#include "core/platform/process.h"

#include <chrono>

namespace quindle::cli {

TurnInterrupt::TurnInterrupt() : watcher_([this] { watch(); }) {}

TurnInterrupt::~TurnInterrupt() { finish(); }

bool TurnInterrupt::finish() {
  done_.store(true);
  if (watcher_.joinable()) watcher_.join();
  // An interrupt that came too late for the watcher still belongs to this turn.
  if (!interrupted_.load() && console::take_interrupt()) interrupted_.store(true);
  process::cancel_running(false);
  return interrupted_.load();
}

void TurnInterrupt::watch() {
  using namespace std::chrono_literals;
  while (!done_.load()) {
    // A prompt that is reading takes the interrupt as its own answer.
    if (console::interrupt_pending() && !console::reading() && console::take_interrupt()) {
      interrupted_.store(true);
      stop_.set();
      holder_.close_current();
      process::cancel_running(true);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace quindle::cli
