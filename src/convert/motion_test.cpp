/*
 * Checks both forms of ToIngestMotion against the fixed DistinctTelemetry record. One helper holds
 * the shared expectations: literals for the pose and timing fields, and the sample's own values
 * for the inputs, which are copied as doubles without narrowing. Further cases fill a message
 * allocated on an arena, refill a used message from a zero sample to show nothing stale remains,
 * and check that vector components are narrowed to the nearest float.
 */
#include "convert/motion.h"

#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include "convert/test_records.h"

namespace stintra::convert {
namespace {

using testing_records::DistinctTelemetry;

// Literal expectations are the values DistinctTelemetry is built with. Inputs are compared to `t`
// itself because the double fields copy without change.
void ExpectMotionOf(const model::Telemetry& t, const ingestv1::MotionFrame& m) {
  EXPECT_EQ(m.time().seconds(), 1'709'316'309);
  EXPECT_EQ(m.time().nanos(), 123'456'789);
  EXPECT_EQ(m.vehicle_name(), "Oreca 07");
  EXPECT_EQ(m.position().x(), 1.0f);
  EXPECT_EQ(m.position().z(), 3.0f);
  EXPECT_EQ(m.local_velocity().y(), 5.0f);
  EXPECT_EQ(m.local_rotation().z(), 12.0f);
  // The Euler angles stay doubles, so 0.1, 0.2 and 0.3 compare exactly against double literals.
  EXPECT_EQ(m.euler().yaw(), 0.1);
  EXPECT_EQ(m.euler().pitch(), 0.2);
  EXPECT_EQ(m.euler().roll(), 0.3);
  EXPECT_EQ(m.throttle(), t.Throttle);
  EXPECT_EQ(m.brake(), t.Brake);
  EXPECT_EQ(m.steering(), t.Steering);
  EXPECT_EQ(m.clutch(), t.Clutch);
  EXPECT_EQ(m.gear(), 4);
  EXPECT_EQ(m.unfiltered_throttle(), t.UnfilteredThrottle);
  EXPECT_EQ(m.unfiltered_brake(), t.UnfilteredBrake);
  EXPECT_EQ(m.unfiltered_steering(), t.UnfilteredSteering);
  EXPECT_EQ(m.unfiltered_clutch(), t.UnfilteredClutch);
  EXPECT_EQ(m.engine_rpm(), 7123);
  EXPECT_EQ(m.lap_number(), 12);
  EXPECT_EQ(m.elapsed_time(), 1234.5);
  EXPECT_EQ(m.delta_time(), -0.35);
  EXPECT_EQ(m.current_sector(), 2);
  EXPECT_TRUE(m.in_pit_lane());
  EXPECT_EQ(m.session_phase(), 3u);
}

TEST(ToIngestMotionTest, CopiesThePose) {
  const model::Telemetry t = DistinctTelemetry();
  ExpectMotionOf(t, ToIngestMotion(t));
}

TEST(ToIngestMotionTest, FillsArenaAndReusedMessages) {
  const model::Telemetry t = DistinctTelemetry();
  google::protobuf::Arena arena;
  // The message lives on the arena and the arena owns it. Only the pointer form can fill a message
  // allocated this way.
  auto* on_arena = google::protobuf::Arena::CreateMessage<ingestv1::MotionFrame>(&arena);
  ToIngestMotion(t, on_arena);
  ExpectMotionOf(t, *on_arena);

  // `reused` starts full of DistinctTelemetry values. Refilling it from a zero sample must reset
  // the name and gear, while position stays present because the position vector is written even
  // when all zeros.
  ingestv1::MotionFrame reused = ToIngestMotion(t);
  ToIngestMotion(model::Telemetry{}, &reused);
  EXPECT_EQ(reused.vehicle_name(), "");
  EXPECT_EQ(reused.gear(), 0);
  EXPECT_TRUE(reused.has_position());
}

// Vector components are stored as float. Each double must narrow to the float literal nearest it,
// e.g. 1.0/3 to 1.0f/3.
TEST(ToIngestMotionTest, SmallComponentsNarrowToNearestFloat) {
  model::Telemetry t;
  t.Position = {0.1, -0.1, 1.0 / 3};
  const ingestv1::MotionFrame m = ToIngestMotion(t);
  EXPECT_EQ(m.position().x(), 0.1f);
  EXPECT_EQ(m.position().y(), -0.1f);
  EXPECT_EQ(m.position().z(), 1.0f / 3);
}

}  // namespace
}  // namespace stintra::convert
