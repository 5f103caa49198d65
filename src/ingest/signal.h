#pragma once

// Small wake-up primitives of the sender's loops.

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace stintra::ingest {

// A signal queue of capacity one: Notify never waits, and a pending signal absorbs later ones.
class WakeSignal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  // Waits for a signal (taking it), the context's end or `clock` reaching `until`.
  base::WaitOutcome Wait(const base::Context& ctx, base::Clock& clock, base::Instant until) {
    std::unique_lock lock(mu_);
    const auto outcome = clock.WaitUntil(lock, cv_, ctx, until, [this] { return pending_; });
    if (outcome == base::WaitOutcome::kReady) pending_ = false;
    return outcome;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// A signal that fires once and stays fired.
class OneShot {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // False when the context ended first.
  bool Wait(const base::Context& ctx) const {
    std::unique_lock lock(mu_);
    return ctx.Wait(lock, cv_, [this] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

}  // namespace stintra::ingest
