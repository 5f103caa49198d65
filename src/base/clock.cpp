#include "base/clock.h"

#include <algorithm>
#include <chrono>

namespace stintra::base {

bool Clock::SleepUntil(const Context& ctx, Instant until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return WaitUntil(lock, cv, ctx, until, [] { return false; }) == WaitOutcome::kTimedOut;
}

Ticker Clock::NewTicker(Duration period) {
  return Ticker(*this, period);
}

WallTime RealClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Instant RealClock::Monotonic() const {
  return std::chrono::steady_clock::now();
}

WaitOutcome RealClock::WaitUntil(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable_any& cv, const Context& ctx, Instant until,
                                 const std::function<bool()>& ready) {
  if (ctx.WaitUntil(lock, cv, until, ready)) return WaitOutcome::kReady;
  if (ctx.Done()) return WaitOutcome::kCanceled;
  return WaitOutcome::kTimedOut;
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock()
    : ManualClock(WallTime(std::chrono::seconds(1709316309))) {}  // 2024-03-01 18:05:09 UTC

ManualClock::ManualClock(WallTime start)
    : wall_start_(start), mono_start_(std::chrono::steady_clock::now()) {}

WallTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + offset_;
}

Instant ManualClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_start_ + offset_;
}

WaitOutcome ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock,
                                   std::condition_variable_any& cv, const Context& ctx,
                                   Instant until, const std::function<bool()>& ready) {
  auto waiter = std::make_shared<Waiter>(Waiter{lock.mutex(), &cv, until});
  {
    std::lock_guard guard(mu_);
    waiters_.push_back(waiter);
  }
  waiters_changed_.notify_all();
  bool reached = false;
  const bool woke = ctx.Wait(lock, cv, [&] {
    if (ready()) return true;
    reached = Monotonic() >= until;
    return reached;
  });
  // Unregister without holding the caller's lock (see notify_mu_).
  lock.unlock();
  {
    std::lock_guard notify(notify_mu_);
    std::lock_guard guard(mu_);
    std::erase(waiters_, waiter);
  }
  waiters_changed_.notify_all();
  lock.lock();
  if (!woke) return WaitOutcome::kCanceled;
  if (ready()) return WaitOutcome::kReady;
  return reached ? WaitOutcome::kTimedOut : WaitOutcome::kReady;
}

std::vector<std::shared_ptr<std::stop_source>> ManualClock::TakeDueStopsLocked(Instant now) {
  std::vector<std::shared_ptr<std::stop_source>> due;
  std::erase_if(stops_, [&](const Stop& stop) {
    auto scope = stop.scope.lock();
    if (!scope) return true;
    if (stop.deadline > now) return false;
    due.push_back(std::move(scope));
    return true;
  });
  return due;
}

void ManualClock::StopAt(Instant deadline, std::weak_ptr<std::stop_source> scope) {
  std::vector<std::shared_ptr<std::stop_source>> due;
  {
    std::lock_guard guard(mu_);
    stops_.push_back({deadline, std::move(scope)});
    due = TakeDueStopsLocked(mono_start_ + offset_);
  }
  for (const auto& source : due) {
    source->request_stop();
  }
}

void ManualClock::Advance(Duration d) {
  std::lock_guard notify(notify_mu_);
  std::vector<std::shared_ptr<Waiter>> waiting;
  std::vector<std::shared_ptr<std::stop_source>> due;
  {
    std::lock_guard guard(mu_);
    offset_ += d;
    waiting = waiters_;
    due = TakeDueStopsLocked(mono_start_ + offset_);
  }
  // Outside mu_: stopping runs the scopes' callbacks, which wake their waits.
  for (const auto& source : due) {
    source->request_stop();
  }
  for (const auto& w : waiting) {
    std::lock_guard guard(*w->mu);
    w->cv->notify_all();
  }
}

std::size_t ManualClock::PendingLocked() const {
  const Instant now = mono_start_ + offset_;
  return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                [&](const auto& w) { return w->until > now; }));
}

bool ManualClock::BlockUntilWaiters(std::size_t n, Duration limit) {
  std::unique_lock lock(mu_);
  return waiters_changed_.wait_for(lock, limit, [&] { return PendingLocked() >= n; });
}

std::size_t ManualClock::Waiters() const {
  std::lock_guard lock(mu_);
  return PendingLocked();
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(&clock), period_(period), next_(clock.Monotonic() + period) {}

bool Ticker::Wait(const Context& ctx) {
  if (!clock_->SleepUntil(ctx, next_)) return false;
  const Instant now = clock_->Monotonic();
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
  return true;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = clock_->Monotonic() + period;
}

}  // namespace stintra::base
