#pragma once
// A blocking queue with a capacity, for the push upload's read-ahead chunks (and, without a
// capacity, its outcomes): producers wait for room, consumers for items, both with time limits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace qvn::addons::upload {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

  // False when no room came within timeout (the item is left with the caller).
  bool put(T& item, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!room_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  bool tryPut(T& item) { return put(item, std::chrono::milliseconds(0)); }
  // Without a wait: unbounded queues only.
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    ready_.notify_one();
  }
  std::optional<T> take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> items_;
};

// Set once, waited for with a time limit.
class CancelEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool isSet() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True when set within timeout.
  bool waitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace qvn::addons::upload
