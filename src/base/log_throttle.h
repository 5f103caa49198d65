#pragma once

// Decides which of a burst of similar failures gets logged: at most one per interval, the next
// one reporting how many were suppressed in between. Not thread-safe: one per loop.

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/time.h"

namespace stintra::base {

inline constexpr Duration kRepeatedFailureLogInterval = std::chrono::seconds(30);

class LogThrottle {
 public:
  struct Decision {
    bool log;
    int suppressed;  // failures suppressed before this one (when log)

    // What a logged line appends: " (suppressed N similar failures)" after suppressed ones,
    // nothing otherwise.
    std::string SuppressedNote() const {
      return suppressed == 0 ? std::string()
                             : fmt::format(" (suppressed {} similar failures)", suppressed);
    }
  };

  explicit LogThrottle(Duration interval = kRepeatedFailureLogInterval) : interval_(interval) {}

  Decision Observe(Instant now) {
    if (logged_ && now - last_ < interval_) {
      ++suppressed_;
      return {false, 0};
    }
    const Decision d{true, suppressed_};
    logged_ = true;
    last_ = now;
    suppressed_ = 0;
    return d;
  }

  // Failures suppressed since the last logged one.
  int Suppressed() const { return suppressed_; }

 private:
  Duration interval_;
  // Not an std::optional: MinGW's GCC 12 takes its value for uninitialised once inlined.
  bool logged_ = false;
  Instant last_{};  // when the last logged failure came (when logged_)
  int suppressed_ = 0;
};

}  // namespace stintra::base
