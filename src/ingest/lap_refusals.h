#pragma once

// LapRefusals: how the lap loop narrows down a lap batch the service refuses. A refusal for
// what a batch holds (a malformed or oversized lap) would come back for ever if the batch were
// sent again as it was, with every lap queued behind it; instead the next batches are halved
// until the refused lap goes alone, and a lap refused alone a few times is set aside so that
// the laps behind it go out. Confirmed batches let the size grow back. Outages and deadlines
// are no refusal: they leave the size as it is.
//
// Threads: the lap loop's only.

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace stintra::ingest {

// The most laps one batch holds.
inline constexpr std::size_t kLapBatchMaxLaps = 200;

class LapRefusals {
 public:
  // A lap refused alone this many times is set aside.
  static constexpr int kSetAsideAfter = 3;

  explicit LapRefusals(std::size_t maxBatch = kLapBatchMaxLaps)
      : maxBatch_(maxBatch), limit_(maxBatch) {}

  // The most laps the next batch may hold.
  std::size_t Limit() const { return limit_; }

  // The batch went through: the limit doubles back towards the maximum.
  void Confirmed();

  enum class Verdict : std::uint8_t { kRetry, kSplit, kSetAside };
  // The batch of `size` laps, led by the lap known as `first`, was answered with `err`.
  // kRetry: send it again as it was, after a pause. kSplit: the service refused what the batch
  // holds; the next batches are smaller, and need no pause. kSetAside: `first` went alone and
  // has been refused for its content kSetAsideAfter times.
  Verdict Failed(std::size_t size, const void* first, const base::Error& err);

  // Whether the service refused the laps themselves, which sending them again unchanged
  // cannot mend; every other failure may pass.
  static bool IsRefusalOfContent(const base::Error& err);
  // A refusal that says the batch was too large rather than any lap in it wrong.
  static bool IsRefusalOfSize(const base::Error& err);

 private:
  const std::size_t maxBatch_;
  std::size_t limit_;
  const void* suspect_ = nullptr;  // the lap last refused alone
  int suspectRefusals_ = 0;
};

}  // namespace stintra::ingest
