#include "convert/wire.h"

#include <chrono>
#include <cmath>

namespace stintra::convert {

void SetTimestamp(base::WallTime t, google::protobuf::Timestamp* out) {
  const auto since_epoch = t.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  out->set_seconds(seconds.count());
  out->set_nanos(static_cast<std::int32_t>((since_epoch - seconds).count()));
}

void SetVector(const model::Vector& v, ingestv1::Vector* out) {
  out->set_x(Narrow(v.X));
  out->set_y(Narrow(v.Y));
  out->set_z(Narrow(v.Z));
}

std::int32_t TruncateToInt32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (v <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (v >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

}  // namespace stintra::convert
