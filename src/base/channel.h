#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace stintra::base {

enum class RecvStatus { kValue, kClosed, kTimedOut, kCanceled };

template <typename T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;  // set exactly when status is kValue
};

// A Go-like channel. Capacity 0 hands each value over: `Send` returns only once a receiver has
// taken it. A positive capacity buffers that many values before `Send` waits.
// Values are received in the order they were sent. Safe for any number of senders and receivers.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed or the context ends before the value is taken (capacity 0)
  // or queued (capacity > 0); the value is then not delivered.
  bool Send(const Context& ctx, T value);

  // The next value; nothing once the channel is closed and drained, or the context ended.
  std::optional<T> Recv(const Context& ctx);
  // As Recv, but also gives up when `clock` reaches `until`.
  RecvResult<T> RecvUntil(const Context& ctx, Clock& clock, Instant until);
  std::optional<T> TryRecv();

  // Wakes every waiter. Senders fail from now on; receivers drain what is buffered, then see
  // the close.
  void Close();
  bool Closed() const;

 private:
  struct Item {
    std::uint64_t seq;
    T value;
  };

  bool ReadyToRecv() const { return !items_.empty() || closed_; }
  std::optional<T> PopLocked();
  bool TakenLocked(std::uint64_t seq) const { return items_.empty() || items_.front().seq > seq; }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any receivable_;
  std::condition_variable_any sendable_;
  std::deque<Item> items_;
  std::uint64_t next_seq_ = 0;
  bool closed_ = false;
};

template <typename T>
bool Channel<T>::Send(const Context& ctx, T value) {
  std::unique_lock lock(mu_);
  if (capacity_ > 0) {
    if (!ctx.Wait(lock, sendable_, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(Item{next_seq_++, std::move(value)});
    lock.unlock();
    receivable_.notify_one();
    return true;
  }
  if (closed_) return false;
  const std::uint64_t seq = next_seq_++;
  items_.push_back(Item{seq, std::move(value)});
  receivable_.notify_one();
  const bool taken = ctx.Wait(lock, sendable_, [&] { return closed_ || TakenLocked(seq); });
  if (taken && TakenLocked(seq)) return true;
  // Cancelled or closed before anyone took it: withdraw the value.
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->seq == seq) {
      items_.erase(it);
      break;
    }
  }
  return false;
}

template <typename T>
std::optional<T> Channel<T>::PopLocked() {
  std::optional<T> out(std::move(items_.front().value));
  items_.pop_front();
  return out;
}

template <typename T>
std::optional<T> Channel<T>::Recv(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(lock, receivable_, [&] { return ReadyToRecv(); })) return std::nullopt;
  if (items_.empty()) return std::nullopt;
  auto out = PopLocked();
  lock.unlock();
  sendable_.notify_all();
  return out;
}

template <typename T>
RecvResult<T> Channel<T>::RecvUntil(const Context& ctx, Clock& clock, Instant until) {
  std::unique_lock lock(mu_);
  switch (clock.WaitUntil(lock, receivable_, ctx, until, [&] { return ReadyToRecv(); })) {
    case WaitOutcome::kCanceled:
      return {RecvStatus::kCanceled, std::nullopt};
    case WaitOutcome::kTimedOut:
      return {RecvStatus::kTimedOut, std::nullopt};
    case WaitOutcome::kReady:
      break;
  }
  if (items_.empty()) return {RecvStatus::kClosed, std::nullopt};
  auto out = PopLocked();
  lock.unlock();
  sendable_.notify_all();
  return {RecvStatus::kValue, std::move(out)};
}

template <typename T>
std::optional<T> Channel<T>::TryRecv() {
  std::unique_lock lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto out = PopLocked();
  lock.unlock();
  sendable_.notify_all();
  return out;
}

template <typename T>
void Channel<T>::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  receivable_.notify_all();
  sendable_.notify_all();
}

template <typename T>
bool Channel<T>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace stintra::base
