#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace stintra::base {

enum class WaitOutcome { kReady, kTimedOut, kCanceled };

class Ticker;

// The source of time for everything whose behaviour depends on it. Production code uses
// SystemClock(); tests use a ManualClock and advance it instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime Now() const = 0;
  virtual Instant Monotonic() const = 0;

  // Waits on `cv` with `lock` held until `ready()` holds, the context ends, or this clock
  // reaches `until`. The predicate is evaluated with the lock held.
  virtual WaitOutcome WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                                const Context& ctx, Instant until,
                                const std::function<bool()>& ready) = 0;

  // Sleeps until this clock reaches `until`; false when the context ended first.
  bool SleepUntil(const Context& ctx, Instant until);
  bool Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, Monotonic() + d); }

  Ticker NewTicker(Duration period);

  // Whether Monotonic() is the steady clock itself, so that waits can end at a deadline of this
  // clock on their own.
  virtual bool IsSteady() const { return false; }
  // For a clock that is not steady: stops `scope` (when it still exists) once this clock
  // reaches `deadline`; at once when it has already.
  virtual void StopAt(Instant deadline, std::weak_ptr<std::stop_source> scope) = 0;
};

// The operating system's clocks.
class RealClock final : public Clock {
 public:
  WallTime Now() const override;
  Instant Monotonic() const override;
  WaitOutcome WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                        const Context& ctx, Instant until,
                        const std::function<bool()>& ready) override;
  bool IsSteady() const override { return true; }
  void StopAt(Instant /*deadline*/, std::weak_ptr<std::stop_source> /*scope*/) override {}
};

// The process's real clock (stateless).
Clock& SystemClock();

// A clock that only moves when told to. Waits on it end when Advance passes their time.
class ManualClock final : public Clock {
 public:
  // Starts at 2024/03/01 18:05:09 UTC unless told otherwise.
  ManualClock();
  explicit ManualClock(WallTime start);

  WallTime Now() const override;
  Instant Monotonic() const override;
  WaitOutcome WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                        const Context& ctx, Instant until,
                        const std::function<bool()>& ready) override;
  void StopAt(Instant deadline, std::weak_ptr<std::stop_source> scope) override;

  void Advance(Duration d);
  // Blocks (real time, at most `limit`) until at least `n` waits are pending on this clock, so a
  // test advances time only once the code under test is waiting. A wait counts as pending until
  // the clock reaches its time. False on timeout.
  bool BlockUntilWaiters(std::size_t n, Duration limit = std::chrono::seconds(10));
  std::size_t Waiters() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
    Instant until;
  };

  struct Stop {
    Instant deadline;
    std::weak_ptr<std::stop_source> scope;
  };

  std::size_t PendingLocked() const;
  // Takes the stops whose deadline `now` has reached (and drops those of scopes gone).
  std::vector<std::shared_ptr<std::stop_source>> TakeDueStopsLocked(Instant now);

  mutable std::mutex mu_;  // guards offset_, waiters_ and stops_
  std::condition_variable waiters_changed_;
  // Held for a whole notification pass and while a waiter unregisters, so a waiter's mutex and
  // condition are never touched after its wait has returned.
  std::mutex notify_mu_;
  Duration offset_{0};
  WallTime wall_start_;
  Instant mono_start_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::vector<Stop> stops_;  // context deadlines on this clock
};

// Fires every `period` on its clock. Ticks missed while the owner was busy are dropped, not
// queued, so a slow loop never runs a burst of catch-up ticks.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);

  // Waits for the next tick; false when the context ended first.
  bool Wait(const Context& ctx);
  // Restarts the period from now.
  void Reset(Duration period);
  Duration Period() const { return period_; }

 private:
  Clock* clock_;
  Duration period_;
  Instant next_;
};

}  // namespace stintra::base
