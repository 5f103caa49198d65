#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "services/shell.h"

namespace stintra::services {

// Passes events on to a sink at most once per interval per event name. The page treats an
// event as a signal to refresh, so within an interval only the latest payload matters: it is
// held and goes out when the interval ends, and the last event of a burst is never lost. A name
// may have an interval of its own (a signal whose reader refreshes at most 5 times a second
// gains nothing from 60).
//
// Payloads of one name reach the sink one at a time and in the order Emit was called: while one
// is in the sink, a newer one is held behind it even when its interval has ended.
//
// Threads: Emit runs on any thread; one flusher thread of its own sends the held events. `mu_`
// guards `slots_` and `changed_`; no lock is held while the sink runs. Slots are never erased,
// so a Slot* taken under `mu_` stays valid while the sink runs.
class EventCoalescer final : public EventSink {
 public:
  static constexpr base::Duration kDefaultInterval =
      std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) / 60;

  using Intervals = std::map<std::string, base::Duration, std::less<>>;

  // `intervals` overrides `interval` for the names it lists.
  EventCoalescer(EventSink& sink, base::Clock& clock, base::Duration interval = kDefaultInterval,
                 Intervals intervals = {});
  // Sends what is still held, then stops the flusher.
  ~EventCoalescer() override;
  EventCoalescer(const EventCoalescer&) = delete;
  EventCoalescer& operator=(const EventCoalescer&) = delete;

  void Emit(std::string_view name, const nlohmann::json& payload) override;

 private:
  struct Slot {
    base::Duration interval{};
    bool emitted = false;  // lastEmit holds a time
    base::Instant lastEmit{};
    bool held = false;     // payload waits for lastEmit + interval
    bool sending = false;  // a payload of this name is in the sink now
    nlohmann::json payload;
  };

  void FlushLoop(const base::Context& ctx);
  // Sends every held event whose interval has ended (all of them when `all`).
  void SendDue(bool all);
  // Ends a slot's delivery and wakes the flusher when a payload waits behind it.
  void Delivered(Slot& slot);
  base::Instant NextDueLocked() const;
  Slot& SlotLocked(std::string_view name);

  EventSink& sink_;
  base::Clock& clock_;
  const base::Duration interval_;
  const Intervals intervals_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, Slot, std::less<>> slots_;
  // A new event is held, or a delivery ended with one held: the flusher recomputes its wake-up.
  bool changed_ = false;

  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

}  // namespace stintra::services
