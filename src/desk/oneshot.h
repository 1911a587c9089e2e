// Hand-over between a worker thread and the UI thread: a one-shot answer slot, and
// the state that running turns share with the window.
#pragma once

#include "core/base/records.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace quindle::desk {

// A value written once (the first write wins) and waited for by another thread.
template <typename T>
class OneShot {
 public:
  explicit OneShot(T fallback) : fallback_(std::move(fallback)) {}
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_ = std::move(value);
    cv_.notify_all();
  }
  // Answers with the fallback unless an answer came first.
  void cancel() { set(fallback_); }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  T wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  T fallback_;
};

struct TurnShared {
  StopSignal stop;
  ResponseHolder response;

  // Registers a waiting worker's cancel action; false once the window is gone,
  // in which case the worker must not wait at all.
  bool enlist(int* ticket, std::function<void()> cancel) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    *ticket = ++next;
    waiting.emplace(*ticket, std::move(cancel));
    return true;
  }
  void leave(int ticket) {
    std::lock_guard lock(mutex);
    waiting.erase(ticket);
  }
  // The window is closing: every waiting worker gets its default answer.
  void close() {
    std::map<int, std::function<void()>> pending;
    {
      std::lock_guard lock(mutex);
      closed = true;
      pending.swap(waiting);
    }
    for (auto& [ticket, cancel] : pending) cancel();
  }

  std::mutex mutex;
  bool closed = false;
  int next = 0;
  std::map<int, std::function<void()>> waiting;
};

}  // namespace quindle::desk
