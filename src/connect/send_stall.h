#pragma once

// Tells when a client stream's request bytes wait but go nowhere: the peer stopped reading, or
// the network went away without closing the connection. A stream with nothing waiting is idle,
// however long, and never counts as stalled.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/time.h"

namespace stintra::connect::internal {

class SendStallWatch {
 public:
  // `limit` of zero or less turns the watch off.
  explicit SendStallWatch(base::Duration limit) : limit_(limit) {}

  // Called on every turn of the I/O loop with the bytes waiting in the stream's queue and the
  // total ever taken from it. The time at which the stream counts as stalled when it makes no
  // progress until then; nothing while no bytes wait.
  std::optional<base::Instant> Observe(base::Instant now, std::size_t waiting,
                                       std::uint64_t taken) {
    if (limit_ <= base::Duration::zero() || waiting == 0) {
      watching_ = false;
      return std::nullopt;
    }
    if (!watching_ || taken != taken_) {
      watching_ = true;
      since_ = now;
      taken_ = taken;
    }
    return since_ + limit_;
  }

 private:
  const base::Duration limit_;
  // A flag beside a plain time rather than an optional: GCC 12 sees the optional's time as
  // possibly uninitialised once inlined.
  bool watching_ = false;  // bytes were waiting at the last turn
  base::Instant since_{};  // when bytes last started waiting or moved
  std::uint64_t taken_ = 0;
};

}  // namespace stintra::connect::internal
