#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"

namespace stintra::utils {

// A bounded FIFO that never makes a producer wait: adding to a full buffer drops the oldest
// element. Producers on the simulator readers' path call Add for every sample, so Add is
// constant-time, allocates nothing once the storage has grown to the buffer's working size, and
// holds the lock only for the store.
//
// The elements live in one vector used as a ring: it grows by push_back until the capacity is
// reached, and only then wraps, overwriting the oldest element. TakeAll hands the whole vector
// to the consumer in exchange for the consumer's previous one, so a producer and a consumer that
// keep trading the same two vectors allocate nothing per element.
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
      dropped = pushLocked(std::move(item));
    }
    available_.notify_one();
    return dropped;
  }

  // Adds each item in order; when more come than there is room, the earliest are dropped.
  // Returns how many elements were dropped.
  std::size_t AddMany(std::vector<T> items) { return MoveInMany(items); }

  // AddMany for elements the caller keeps: each is copied straight into its slot, under one lock
  // and with one wake-up for the lot.
  std::size_t AddCopies(std::span<const T> items) {
    return pushEach(items, [](const T& item) -> const T& { return item; });
  }

  // Adds `make(item)` for each of `items`, in order, under one lock and with one wake-up: a
  // buffer of references queues a batch the caller shares without copying its elements.
  template <typename U, typename Make>
  std::size_t AddEachOf(std::span<const U> items, const Make& make) {
    return pushEach(items, make);
  }

  // AddMany for elements the caller moves in from its own storage (left moved-from), so that
  // giving back a part of what TakeAll took allocates nothing.
  std::size_t MoveInMany(std::span<T> items) {
    return pushEach(items, [](T& item) -> T&& { return std::move(item); });
  }

  // Puts `items` (older than everything held) back in front, in order, as when a batch taken by
  // GetAll could not be delivered; beyond the capacity the oldest of all are dropped. Returns how
  // many elements were dropped.
  std::size_t PutBackFront(std::vector<T> items) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      linearizeLocked();
      items_.insert(items_.begin(), std::make_move_iterator(items.begin()),
                    std::make_move_iterator(items.end()));
      if (items_.size() > capacity_) {
        dropped = items_.size() - capacity_;
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(dropped));
      }
    }
    available_.notify_all();
    return dropped;
  }

  // Removes and returns the oldest element, waiting for one; nothing when the context ends first.
  std::optional<T> Get(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(lock, available_, [&] { return !items_.empty(); })) return std::nullopt;
    linearizeLocked();
    std::optional<T> out(std::move(items_.front()));
    items_.erase(items_.begin());
    return out;
  }

  // Moves every element held now into `out` (its previous content discarded), oldest first;
  // the buffer keeps `out`'s former storage for what comes next. Never waits.
  void TakeAll(std::vector<T>& out) {
    out.clear();
    std::lock_guard lock(mu_);
    linearizeLocked();
    std::swap(out, items_);
  }

  // Removes and returns every element held now, oldest first; never waits.
  std::vector<T> GetAll() {
    std::vector<T> out;
    TakeAll(out);
    return out;
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Whether an element held now satisfies `pred` (called under the buffer's lock).
  template <typename Pred>
  bool AnyOf(const Pred& pred) const {
    std::lock_guard lock(mu_);
    return std::any_of(items_.begin(), items_.end(), pred);
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Pushes every element of `items`, each handed over (copied or moved) as `handOver` returns it,
  // under one lock and with one wake-up. Returns how many elements were dropped.
  template <typename Item, typename HandOver>
  std::size_t pushEach(std::span<Item> items, const HandOver& handOver) {
    if (items.empty()) return 0;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (Item& item : items) {
        dropped += pushLocked(handOver(item)) ? 1 : 0;
      }
    }
    available_.notify_all();
    return dropped;
  }

  // Takes `item` by copy or move straight into its slot.
  template <typename U>
  bool pushLocked(U&& item) {
    if (items_.size() < capacity_) {
      items_.push_back(std::forward<U>(item));
      return false;
    }
    // Full: the slot of the oldest takes the newest, and the next one becomes the oldest.
    items_[oldest_] = std::forward<U>(item);
    oldest_ = (oldest_ + 1) % capacity_;
    return true;
  }

  // Puts the oldest element first again after the ring has wrapped.
  void linearizeLocked() {
    if (oldest_ == 0) return;
    std::rotate(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(oldest_),
                items_.end());
    oldest_ = 0;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any available_;
  std::vector<T> items_;    // in order from oldest_, wrapping around at the end
  std::size_t oldest_ = 0;  // non-zero only while full
};

}  // namespace stintra::utils
