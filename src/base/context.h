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
class Clock;

// A cancellation scope shared by a tree of tasks. Cancelling a context cancels every context
// derived from it; a deadline is inherited by children and observed by every wait that takes the
// context. A deadline is a time on the clock it was given: on the system clock waits end at it by
// themselves; on a clock that only moves when told to (tests), the clock stops the scope when it
// reaches the deadline. One tree keeps to one clock: a deadline on another clock than the
// inherited one replaces it. Copies share the same scope.
class Context {
 public:
  // The root of a tree: never cancelled, no deadline.
  static Context Background();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // Why the context ended: kErrCanceled or kErrDeadlineExceeded; nothing while it runs.
  std::optional<Error> Err() const;
  // The deadline, a time on its clock's monotonic scale.
  std::optional<Instant> Deadline() const;
  // What is left until the deadline on its clock (zero once it passed); nothing without one.
  std::optional<Duration> TimeLeft() const;
  // Requested when the context is cancelled, and when a clock that is not the system's reaches
  // the deadline (not when only a deadline on the system clock passes).
  std::stop_token StopToken() const;

  // Waits for `d` to pass. Returns false as soon as the context ends first.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Instant t) const;
  // Blocks until the context ends.
  void Wait() const;

  // Waits on `cv` with `lock` held until `ready()` holds (true) or the context ends (false).
  template <typename Lock, typename Pred>
  bool Wait(Lock& lock, std::condition_variable_any& cv, Pred ready) const;
  // As above, also giving up (false) when the steady clock reaches `until`.
  template <typename Lock, typename Pred>
  bool WaitUntil(Lock& lock, std::condition_variable_any& cv, Instant until, Pred ready) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The deadline when it is a steady-clock time that waits must end at by themselves.
  std::optional<Instant> SteadyDeadline() const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Instant deadline,
                                                     Clock& clock);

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
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Instant deadline,
                                                     Clock& clock);
  explicit CancelFunc(std::shared_ptr<std::stop_source> source) : state_(std::move(source)) {}
  std::shared_ptr<std::stop_source> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends when `clock` reaches `deadline` (a time of its Monotonic scale), or `timeout` from now.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Instant deadline, Clock& clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock);

// -- implementation -------------------------------------------------------------------------

template <typename Lock, typename Pred>
bool Context::Wait(Lock& lock, std::condition_variable_any& cv, Pred ready) const {
  if (auto deadline = SteadyDeadline()) return WaitUntil(lock, cv, *deadline, std::move(ready));
  return cv.wait(lock, StopToken(), std::move(ready));
}

template <typename Lock, typename Pred>
bool Context::WaitUntil(Lock& lock, std::condition_variable_any& cv, Instant until,
                        Pred ready) const {
  if (auto deadline = SteadyDeadline(); deadline && *deadline < until) until = *deadline;
  return cv.wait_until(lock, StopToken(), until, std::move(ready));
}

}  // namespace stintra::base
