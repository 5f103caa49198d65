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
// held and goes out when the interval ends, and the last event of a burst is never lost.
//
// Threads: Emit runs on any thread; one flusher thread of its own sends the held events. `mu_`
// guards `slots_` and `changed_`; no lock is held while the sink runs.
class EventCoalescer final : public EventSink {
 public:
  static constexpr base::Duration kDefaultInterval =
      std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) / 60;

  EventCoalescer(EventSink& sink, base::Clock& clock, base::Duration interval = kDefaultInterval);
  // Sends what is still held, then stops the flusher.
  ~EventCoalescer() override;
  EventCoalescer(const EventCoalescer&) = delete;
  EventCoalescer& operator=(const EventCoalescer&) = delete;

  void Emit(std::string_view name, const nlohmann::json& payload) override;

 private:
  struct Slot {
    bool emitted = false;  // lastEmit holds a time
    base::Instant lastEmit{};
    bool held = false;  // payload waits for lastEmit + interval
    nlohmann::json payload;
  };

  void FlushLoop(const base::Context& ctx);
  // Sends every held event whose interval has ended (all of them when `all`).
  void SendDue(bool all);
  base::Instant NextDueLocked() const;

  EventSink& sink_;
  base::Clock& clock_;
  const base::Duration interval_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, Slot, std::less<>> slots_;
  bool changed_ = false;  // a new event is held: the flusher recomputes its wake-up

  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

}  // namespace stintra::services
