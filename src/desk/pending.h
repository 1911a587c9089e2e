// Items a worker thread hands to the UI thread in batches: the worker appends, and
// only the append that finds the buffer empty needs to post a call that takes them.
#pragma once

#include <cstddef>
#include <iterator>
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
  // At most `max` of the oldest items; `more` tells whether some stay, in which case no
  // push will post for them and the caller takes them later itself.
  std::vector<T> take(std::size_t max, bool& more) {
    std::lock_guard lock(mutex_);
    more = items_.size() > max;
    if (!more) return std::exchange(items_, {});
    std::vector<T> head(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.begin() + max));
    items_.erase(items_.begin(), items_.begin() + max);
    return head;
  }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace quindle::desk
