#include <algorithm>
#include <cmath>

#include "model/model.h"

namespace stintra::model {

std::array<Vector, 3> Euler::ToBasis() const {
  const double cy = std::cos(Yaw), sy = std::sin(Yaw);
  const double cp = std::cos(Pitch), sp = std::sin(Pitch);
  const double cr = std::cos(Roll), sr = std::sin(Roll);
  // R = Rz(yaw) · Ry(pitch) · Rx(roll), row by row.
  return {{
      {cp * cy, sp * cy * sr - cr * sy, sy * sr + sp * cy * cr},
      {cp * sy, cr * cy + sp * sy * sr, sp * sy * cr - cy * sr},
      {-sp, sr * cp, cr * cp},
  }};
}

Euler EulerFromBasis(const std::array<Vector, 3>& basis) {
  const Vector& r0 = basis[0];
  const Vector& r1 = basis[1];
  const Vector& r2 = basis[2];
  // Rounding can push the sine a hair outside [-1, 1], where asin would give NaN.
  const double s = std::clamp(-r2.X, -1.0, 1.0);
  Euler e;
  e.Pitch = std::asin(s);
  if (std::abs(std::cos(e.Pitch)) < 1e-6) {
    // Gimbal lock: yaw and roll turn about the same axis; put it all into yaw.
    e.Yaw = std::atan2(-r0.Y, r1.Y);
    e.Roll = 0;
  } else {
    e.Yaw = std::atan2(r1.X, r0.X);
    e.Roll = std::atan2(r2.Y, r2.Z);
  }
  return e;
}

}  // namespace stintra::model
