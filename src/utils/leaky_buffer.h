#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"

namespace stintra::utils {

// A bounded FIFO that never makes a producer wait: adding to a full buffer drops the oldest
// element. Producers on the simulator readers' path call Add for every sample, so Add is
// constant-time and holds the lock only for the push (and the drop).
template <typename T>
class LeakyBuffer {
 public:
  explicit LeakyBuffer(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  LeakyBuffer(const LeakyBuffer&) = delete;
  LeakyBuffer& operator=(const LeakyBuffer&) = delete;

  // Appends `item`, first dropping the oldest element when full. Returns true when one was
  // dropped.
  bool Add(T item) {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      if (buffer_.size() >= capacity_) {
        buffer_.pop_front();
        dropped = true;
      }
      buffer_.push_back(std::move(item));
    }
    available_.notify_one();
    return dropped;
  }

  // Adds each item in order; when more come than there is room, the earliest are dropped.
  // Returns how many elements were dropped.
  std::size_t AddMany(std::vector<T> items) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (auto& item : items) {
        if (buffer_.size() >= capacity_) {
          buffer_.pop_front();
          ++dropped;
        }
        buffer_.push_back(std::move(item));
      }
    }
    available_.notify_all();
    return dropped;
  }

  // Puts `items` (older than everything held) back in front, in order, as when a batch taken by
  // GetAll could not be delivered; beyond the capacity the oldest of all are dropped. Returns how
  // many elements were dropped.
  std::size_t PutBackFront(std::vector<T> items) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      buffer_.insert(buffer_.begin(), std::make_move_iterator(items.begin()),
                     std::make_move_iterator(items.end()));
      for (; buffer_.size() > capacity_; ++dropped) {
        buffer_.pop_front();
      }
    }
    available_.notify_all();
    return dropped;
  }

  // Removes and returns the oldest element, waiting for one; nothing when the context ends first.
  std::optional<T> Get(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(lock, available_, [&] { return !buffer_.empty(); })) return std::nullopt;
    std::optional<T> out(std::move(buffer_.front()));
    buffer_.pop_front();
    return out;
  }

  // Removes and returns every element held now, oldest first; never waits.
  std::vector<T> GetAll() {
    std::deque<T> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(buffer_);
    }
    return std::vector<T>(std::make_move_iterator(taken.begin()),
                          std::make_move_iterator(taken.end()));
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any available_;
  std::deque<T> buffer_;
};

}  // namespace stintra::utils
