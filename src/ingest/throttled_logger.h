#pragma once

// Decides which of a burst of similar failures gets logged: at most one per interval, the next
// one reporting how many were suppressed.

#include <chrono>
#include <optional>

#include "base/time.h"

namespace stintra::ingest {

class ThrottledLogger {
 public:
  struct Decision {
    bool log;
    int suppressed;  // failures suppressed before this one (when log)
  };

  explicit ThrottledLogger(base::Duration interval = std::chrono::seconds(30))
      : interval_(interval) {}

  Decision Observe(base::Instant now) {
    if (last_ && now - *last_ < interval_) {
      ++suppressed_;
      return {false, 0};
    }
    const Decision d{true, suppressed_};
    last_ = now;
    suppressed_ = 0;
    return d;
  }

 private:
  base::Duration interval_;
  std::optional<base::Instant> last_;
  int suppressed_ = 0;
};

}  // namespace stintra::ingest
