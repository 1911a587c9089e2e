// Ctrl+C during a turn: abandons the turn at once. A watcher thread notices the
// interrupt, stops the streaming reply, closes its response and ends running
// child processes. Ctrl+C at a console prompt inside the turn (consent, a question)
// stays that prompt's answer and does not abandon the turn. SIGTERM and SIGHUP
// abandon the turn the same way, prompt or not.
#pragma once

#include "core/base/records.h"

#include <atomic>
#include <thread>

namespace quindle::cli {

class TurnInterrupt {
 public:
  TurnInterrupt();
  ~TurnInterrupt();
  TurnInterrupt(const TurnInterrupt&) = delete;
  TurnInterrupt& operator=(const TurnInterrupt&) = delete;

  StopSignal& stop_signal() { return stop_; }
  ResponseHolder& response_holder() { return holder_; }

  // True once the watcher has seen Ctrl+C (the turn is being abandoned).
  bool interrupted() const { return interrupted_.load(); }

  // Ends the watch; true when the turn was interrupted.
  bool finish();

 private:
  void watch();
  void abandon();

  StopSignal stop_;
  ResponseHolder holder_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> done_{false};  // set by finish(), which then wakes the watcher
  std::thread watcher_;
};

}  // namespace quindle::cli
