/*
 * Checks Euler::ToBasis against a product of elementary rotation matrices built without ToBasis,
 * and round-trips EulerFromBasis over a grid of angles. It also checks the gimbal-lock branch,
 * both when rounding pushes the sine just outside [-1, 1] and at an exact pitch of π/2 with zero
 * roll.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "model/model.h"

namespace stintra::model {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

Matrix Mul(const Matrix& a, const Matrix& b) {
  // Zero-initialised so that the inner loop can accumulate with +=.
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        m[i][j] += a[i][k] * b[k][j];
  return m;
}

// Rz(yaw) · Ry(pitch) · Rx(roll) from the elementary rotations, independent of ToBasis.
Matrix Reference(const Euler& e) {
  const Matrix rz{
      {{std::cos(e.Yaw), -std::sin(e.Yaw), 0}, {std::sin(e.Yaw), std::cos(e.Yaw), 0}, {0, 0, 1}}};
  const Matrix ry{{{std::cos(e.Pitch), 0, std::sin(e.Pitch)},
                   {0, 1, 0},
                   {-std::sin(e.Pitch), 0, std::cos(e.Pitch)}}};
  const Matrix rx{{{1, 0, 0},
                   {0, std::cos(e.Roll), -std::sin(e.Roll)},
                   {0, std::sin(e.Roll), std::cos(e.Roll)}}};
  // The order (Rz · Ry) · Rx matches the documented R = Rz(Yaw) · Ry(Pitch) · Rx(Roll).
  return Mul(Mul(rz, ry), rx);
}

// Every angle lies inside (-π, π), so atan2 returns it unchanged and the round trip can compare
// angles directly.
constexpr double kAngles[] = {-3.1, -1.2, -0.3, 0.0, 0.25, 1.0, 2.0, 3.1};
// Pitches stay inside (-π/2, π/2). Even at 1.5, cos is about 0.07, far above the 1e-6 gimbal
// threshold, so yaw and roll are recovered separately.
constexpr double kPitches[] = {-1.5, -0.7, -0.01, 0.0, 0.4, 1.1, 1.5};

TEST(OrientationTest, ToBasisIsRzRyRxRowByRow) {
  for (double yaw : kAngles) {
    for (double pitch : kPitches) {
      for (double roll : kAngles) {
        const Euler e{.Yaw = yaw, .Pitch = pitch, .Roll = roll};
        const auto basis = e.ToBasis();
        const Matrix ref = Reference(e);
        for (int i = 0; i < 3; ++i) {
          SCOPED_TRACE(testing::Message() << yaw << " " << pitch << " " << roll << " row " << i);
          EXPECT_NEAR(basis[i].X, ref[i][0], 1e-12);
          EXPECT_NEAR(basis[i].Y, ref[i][1], 1e-12);
          EXPECT_NEAR(basis[i].Z, ref[i][2], 1e-12);
        }
      }
    }
  }
}

TEST(OrientationTest, EulerFromBasisInvertsToBasis) {
  for (double yaw : kAngles) {
    for (double pitch : kPitches) {
      for (double roll : kAngles) {
        SCOPED_TRACE(testing::Message() << yaw << " " << pitch << " " << roll);
        const Euler got = EulerFromBasis(Euler{.Yaw = yaw, .Pitch = pitch, .Roll = roll}.ToBasis());
        EXPECT_NEAR(got.Yaw, yaw, 1e-9);
        EXPECT_NEAR(got.Pitch, pitch, 1e-9);
        EXPECT_NEAR(got.Roll, roll, 1e-9);
      }
    }
  }
}

// Setting basis[2].X to -1.0000001 makes -r2.X equal 1.0000001. This is clamped to 1, so pitch is
// asin(1) = π/2. With cos near 0, the gimbal branch sets roll to 0 and yaw to atan2(-r0.Y, r1.Y).
TEST(OrientationTest, SineJustOutsideRangeLocksGimbalWithoutNaN) {
  struct Case {
    double r20;
    double pitch;
  };
  for (const Case c :
       {Case{-1.0000001, std::numbers::pi / 2}, Case{1.0000001, -std::numbers::pi / 2}}) {
    SCOPED_TRACE(c.r20);
    auto basis = Euler{.Yaw = 0.4, .Pitch = c.pitch, .Roll = 0.3}.ToBasis();
    basis[2].X = c.r20;
    const Euler got = EulerFromBasis(basis);
    EXPECT_EQ(got.Pitch, c.pitch);
    EXPECT_EQ(got.Roll, 0.0);
    EXPECT_EQ(got.Yaw, std::atan2(-basis[0].Y, basis[1].Y));
    EXPECT_FALSE(std::isnan(got.Yaw));
  }
}

// At pitch π/2 with roll 0, r0.Y = -sin(yaw) and r1.Y = cos(yaw). So atan2(sin 0.4, cos 0.4)
// recovers yaw 0.4.
TEST(OrientationTest, GimbalLockKeepsYawWhenRollIsZero) {
  const Euler got =
      EulerFromBasis(Euler{.Yaw = 0.4, .Pitch = std::numbers::pi / 2, .Roll = 0}.ToBasis());
  EXPECT_DOUBLE_EQ(got.Pitch, std::numbers::pi / 2);
  EXPECT_NEAR(got.Yaw, 0.4, 1e-12);
  EXPECT_EQ(got.Roll, 0.0);
}

}  // namespace
}  // namespace stintra::model
