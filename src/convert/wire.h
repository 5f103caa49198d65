#pragma once

// Conversions of single values shared by every converter of this module.

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <limits>

#include "base/time.h"
#include "model/model.h"
#include "stintra/ingest/v1/generic.pb.h"

namespace stintra::convert {

namespace ingestv1 = ::stintra::ingest::v1;

// Narrowing relies on IEEE 754: out-of-range values become infinities and NaN stays NaN.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

inline float Narrow(double v) {
  return static_cast<float>(v);
}

// Whole seconds since the Unix epoch and the nanoseconds within that second (always 0 to
// 999,999,999, also before 1970).
void SetTimestamp(base::WallTime t, google::protobuf::Timestamp* out);

// Component by component, narrowed to 32 bits.
void SetVector(const model::Vector& v, ingestv1::Vector* out);

// Truncation toward zero that cannot overflow: out-of-range values saturate, NaN gives 0.
std::int32_t TruncateToInt32(double v);

}  // namespace stintra::convert
