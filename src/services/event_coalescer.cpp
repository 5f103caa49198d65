#include "services/event_coalescer.h"

#include <string_view>
#include <utility>
#include <vector>

namespace stintra::services {

EventCoalescer::EventCoalescer(EventSink& sink, base::Clock& clock, base::Duration interval,
                               Intervals intervals)
    : sink_(sink), clock_(clock), interval_(interval), intervals_(std::move(intervals)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = cancel;
  tasks_.Go("event coalescer", [this, flushCtx = ctx] { FlushLoop(flushCtx); });
}

EventCoalescer::~EventCoalescer() {
  stop_();
  {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }
  tasks_.Wait();
  SendDue(/*all=*/true);
}

EventCoalescer::Slot& EventCoalescer::SlotLocked(std::string_view name) {
  auto it = slots_.find(name);
  if (it == slots_.end()) {
    const auto own = intervals_.find(name);
    Slot slot;
    slot.interval = own == intervals_.end() ? interval_ : own->second;
    it = slots_.emplace(std::string(name), std::move(slot)).first;
  }
  return it->second;
}

void EventCoalescer::Emit(std::string_view name, const nlohmann::json& payload) {
  const base::Instant now = clock_.Monotonic();
  Slot* sent = nullptr;
  {
    std::lock_guard lock(mu_);
    Slot& slot = SlotLocked(name);
    if (slot.sending || slot.held || (slot.emitted && now - slot.lastEmit < slot.interval)) {
      if (slot.payload != payload) slot.payload = payload;
      if (!slot.held) {
        slot.held = true;
        changed_ = true;
        wake_.notify_all();
      }
      return;
    }
    slot.emitted = true;
    slot.lastEmit = now;
    slot.sending = true;
    sent = &slot;
  }
  sink_.Emit(name, payload);
  Delivered(*sent);
}

void EventCoalescer::Delivered(Slot& slot) {
  std::lock_guard lock(mu_);
  slot.sending = false;
  // A payload held behind this one may be overdue already.
  if (slot.held) {
    changed_ = true;
    wake_.notify_all();
  }
}

base::Instant EventCoalescer::NextDueLocked() const {
  base::Instant next = base::Instant::max();
  for (const auto& [name, slot] : slots_) {
    if (slot.held && !slot.sending && slot.lastEmit + slot.interval < next) {
      next = slot.lastEmit + slot.interval;
    }
  }
  return next;
}

void EventCoalescer::FlushLoop(const base::Context& ctx) {
  while (!ctx.Done()) {
    {
      std::unique_lock lock(mu_);
      changed_ = false;
      base::Instant until = NextDueLocked();
      if (until == base::Instant::max()) until = clock_.Monotonic() + std::chrono::hours(1);
      const auto outcome = clock_.WaitUntil(lock, wake_, ctx, until, [this] { return changed_; });
      if (outcome == base::WaitOutcome::kCanceled) return;
    }
    SendDue(/*all=*/false);
  }
}

void EventCoalescer::SendDue(bool all) {
  struct Due {
    std::string_view name;  // a key of `slots_`, which are never erased
    Slot* slot;
    nlohmann::json payload;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mu_);
    const base::Instant now = clock_.Monotonic();
    for (auto& [name, slot] : slots_) {
      if (!slot.held || slot.sending || (!all && now - slot.lastEmit < slot.interval)) continue;
      slot.held = false;
      slot.sending = true;
      slot.lastEmit = now;
      due.push_back({name, &slot, std::exchange(slot.payload, nlohmann::json())});
    }
  }
  for (const Due& d : due) {
    sink_.Emit(d.name, d.payload);
    Delivered(*d.slot);
  }
}

}  // namespace stintra::services
