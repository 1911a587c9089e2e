// Items a worker thread hands to the UI thread in batches: the worker appends, and
// only the append that finds the buffer empty needs to post a call that takes them.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace quindle::desk {

template <typename T>
class Pending {
 public:
  // True when the buffer was empty: the caller posts one call that runs take().
  bool push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return items_.size() == 1;
  }
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace quindle::desk
