#include "ingest/lap_refusals.h"

#include <algorithm>

#include "connect/code.h"

namespace stintra::ingest {

void LapRefusals::Confirmed() {
  limit_ = std::min(maxBatch_, limit_ * 2);
}

bool LapRefusals::IsRefusalOfContent(const base::Error& err) {
  return err.Is(connect::kErrInvalidArgument) || err.Is(connect::kErrFailedPrecondition) ||
         err.Is(connect::kErrOutOfRange) || err.Is(connect::kErrDataLoss);
}

bool LapRefusals::IsRefusalOfSize(const base::Error& err) {
  return err.Is(connect::kErrResourceExhausted);
}

LapRefusals::Verdict LapRefusals::Failed(std::size_t size, const void* first,
                                         const base::Error& err) {
  const bool content = IsRefusalOfContent(err);
  if (!content && !IsRefusalOfSize(err)) return Verdict::kRetry;
  if (size > 1) {
    limit_ = std::max<std::size_t>(1, std::min(limit_, size) / 2);
    return Verdict::kSplit;
  }
  limit_ = 1;
  // A lap alone that is too large stays: a service that sheds load says so the same way.
  if (!content) return Verdict::kRetry;
  if (first != suspect_) {
    suspect_ = first;
    suspectRefusals_ = 0;
  }
  if (++suspectRefusals_ < kSetAsideAfter) return Verdict::kRetry;
  suspect_ = nullptr;
  suspectRefusals_ = 0;
  limit_ = maxBatch_;
  return Verdict::kSetAside;
}

}  // namespace stintra::ingest
