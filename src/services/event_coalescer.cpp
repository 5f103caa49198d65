#include "services/event_coalescer.h"

#include <utility>
#include <vector>

namespace stintra::services {

EventCoalescer::EventCoalescer(EventSink& sink, base::Clock& clock, base::Duration interval)
    : sink_(sink), clock_(clock), interval_(interval) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = cancel;
  tasks_.Go([this, ctx = ctx] { FlushLoop(ctx); });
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

void EventCoalescer::Emit(std::string_view name, const nlohmann::json& payload) {
  const base::Instant now = clock_.Monotonic();
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) it = slots_.emplace(std::string(name), Slot{}).first;
    Slot& slot = it->second;
    if (slot.held || (slot.emitted && now - slot.lastEmit < interval_)) {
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
  }
  sink_.Emit(name, payload);
}

base::Instant EventCoalescer::NextDueLocked() const {
  base::Instant next = base::Instant::max();
  for (const auto& [name, slot] : slots_) {
    if (slot.held && slot.lastEmit + interval_ < next) next = slot.lastEmit + interval_;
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
  std::vector<std::pair<std::string, nlohmann::json>> due;
  {
    std::lock_guard lock(mu_);
    const base::Instant now = clock_.Monotonic();
    for (auto& [name, slot] : slots_) {
      if (!slot.held || (!all && now - slot.lastEmit < interval_)) continue;
      slot.held = false;
      slot.lastEmit = now;
      due.emplace_back(name, std::move(slot.payload));
      slot.payload = nlohmann::json();
    }
  }
  for (const auto& [name, payload] : due) {
    sink_.Emit(name, payload);
  }
}

}  // namespace stintra::services
