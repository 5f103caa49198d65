#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace stintra::base {

inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

class CancelFunc;

// A cancellation scope shared by a tree of tasks. Cancelling a context cancels every context
// derived from it; a deadline (monotonic time) is inherited by children and observed by every
// wait that takes the context. Copies share the same scope.
class Context {
 public:
  // The root of a tree: never cancelled, no deadline.
  static Context Background();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // Why the context ended: kErrCanceled or kErrDeadlineExceeded; nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Instant> Deadline() const;
  // Requested when the context is cancelled (not when only its deadline passes).
  std::stop_token StopToken() const;

  // Waits for `d` to pass. Returns false as soon as the context ends first.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Instant t) const;
  // Blocks until the context ends.
  void Wait() const;

  // Waits on `cv` with `lock` held until `ready()` holds (true) or the context ends (false).
  template <typename Lock, typename Pred>
  bool Wait(Lock& lock, std::condition_variable_any& cv, Pred ready) const;
  // As above, also giving up (false) when the monotonic clock reaches `until`.
  template <typename Lock, typename Pred>
  bool WaitUntil(Lock& lock, std::condition_variable_any& cv, Instant until, Pred ready) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Instant deadline);

  std::shared_ptr<State> state_;
};

// Cancels the context it was made with. Copies cancel the same context; calling it again does
// nothing. An empty CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Instant deadline);
  explicit CancelFunc(std::shared_ptr<std::stop_source> source) : state_(std::move(source)) {}
  std::shared_ptr<std::stop_source> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Instant deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// -- implementation -------------------------------------------------------------------------

template <typename Lock, typename Pred>
bool Context::Wait(Lock& lock, std::condition_variable_any& cv, Pred ready) const {
  if (auto deadline = Deadline()) return WaitUntil(lock, cv, *deadline, std::move(ready));
  return cv.wait(lock, StopToken(), std::move(ready));
}

template <typename Lock, typename Pred>
bool Context::WaitUntil(Lock& lock, std::condition_variable_any& cv, Instant until,
                        Pred ready) const {
  if (auto deadline = Deadline(); deadline && *deadline < until) until = *deadline;
  return cv.wait_until(lock, StopToken(), until, std::move(ready));
}

}  // namespace stintra::base
