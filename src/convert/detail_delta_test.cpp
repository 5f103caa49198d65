/*
 * Tests detail deltas field by field. Parameterised suites take each number, wheel-number,
 * discrete and vector field from shared field tables and, for both the full and the reduced
 * profile, check that chosen changes are sent or dropped according to that field's test. Each case
 * starts from a default sample, changes one value and expects either an empty delta or exactly
 * `time` plus that one field, as listed by PresentFields. Plain tests then cover dents, tyre
 * temperatures, wheel order, profile choice, the single-wheel helpers, text repair and reuse of a
 * filled frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "convert/detail.h"
#include "convert/detail_test_fields.h"
#include "convert/test_records.h"

namespace stintra::convert {
namespace {

using detail_fields::DiscreteField;
using detail_fields::kDiscreteFields;
using detail_fields::kNumberFields;
using detail_fields::kWheelNumberFields;
using detail_fields::NumberField;
using detail_fields::PresentFields;
using detail_fields::Test;
using detail_fields::WheelNumberField;
using testing_records::DistinctTelemetry;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Wheel cases change only wheel 2, so the single expected entry must report wheel_index 2 rather
// than its position 0 in the list.
constexpr std::size_t kWheel = 2;

// A default sample; `server` marks it kReduced, so ComputeDetailDeltaForProfile uses the reduced
// tables.
model::Telemetry Sample(bool server) {
  model::Telemetry t;
  if (server) t.DetailProfile = model::TelemetryDetailProfile::kReduced;
  return t;
}

bool EmptyDelta(const model::Telemetry& prev, const model::Telemetry& cur) {
  const ingestv1::DetailFrame d = ComputeDetailDeltaForProfile(prev, cur);
  return DetailFrameEmpty(&d);
}

// One change of one value, and whether the delta carries it.
struct Change {
  double prev;
  double cur;
  // The expected outcome: true when the delta must carry the new value.
  bool sent;
};

// The changes that tell a field's test apart, for tolerance t.
std::vector<Change> ChangesFor(const Test& test) {
  const double t = test.tolerance;
  switch (test.kind) {
    // Strictly greater than t in either direction: 0→t, t→0 and −t→0 are exactly t and dropped,
    // while 1.1t and ±2t pass. A NaN on either side is dropped, and so is inf→inf because inf−inf
    // is NaN; 0→inf and −inf→inf give an infinite difference and pass.
    case Test::kBeyond:
      return {
          {0, t, false},       {t, 0, false},       {-t, 0, false},     {0, 1.1 * t, true},
          {0, 2 * t, true},    {0, -2 * t, true},   {kNaN, 1e6, false}, {1e6, kNaN, false},
          {kNaN, kNaN, false}, {kInf, kInf, false}, {0, kInf, true},    {-kInf, kInf, true},
      };
    case Test::kExact:
      // Exact inequality: one ulp above 1 passes, any NaN passes (even NaN→NaN, since NaN != NaN),
      // while inf→inf and 0.0→−0.0 compare equal and are dropped.
      return {
          {1, 1, false},      {1, std::nextafter(1.0, 2.0), true},
          {kNaN, kNaN, true}, {1, kNaN, true},
          {kNaN, 1, true},    {kInf, kInf, false},
          {0.0, -0.0, false},
      };
    case Test::kSnapshotOnly:
    // Snapshot-only fields and fields outside the profile must stay out of every delta, even after
    // a huge change or a NaN.
    case Test::kNotInProfile:
      return {{0, 1e6, false}, {kNaN, kNaN, false}, {1, kNaN, false}};
  }
  // A kind the switch doesn't list gives no cases, so the test body then checks nothing.
  return {};
}

std::string Describe(const Change& c) {
  // Used by SCOPED_TRACE, so a failure names the pair of values that caused it.
  return "change " + std::to_string(c.prev) + " -> " + std::to_string(c.cur);
}

class NumberDeltaTest : public testing::TestWithParam<std::tuple<NumberField, bool>> {};

TEST_P(NumberDeltaTest, SentOnlyWhenTheChangePassesTheTest) {
  const auto& [field, server] = GetParam();
  for (const Change& c : ChangesFor(server ? field.server : field.full)) {
    SCOPED_TRACE(Describe(c));
    // Fresh copies for each case, so one change cannot leak into the next.
    model::Telemetry prev = Sample(server);
    model::Telemetry cur = prev;
    field.value(prev) = c.prev;
    field.value(cur) = c.cur;
    const ingestv1::DetailFrame d = ComputeDetailDeltaForProfile(prev, cur);
    if (!c.sent) {
      EXPECT_TRUE(DetailFrameEmpty(&d)) << PresentFields(d);
      continue;
    }
    // ASSERT, because the reflection lookup below only makes sense once the field is known to be
    // present.
    ASSERT_EQ(PresentFields(d), std::string("time ") + field.name);
    const auto* fd = d.GetDescriptor()->FindFieldByName(field.name);
    // Reads the sent value by field name through reflection, so one test body covers every double
    // field of the frame.
    const double got = d.GetReflection()->GetDouble(d, fd);
    // NaN has to be matched with isnan, since it never compares equal to itself.
    EXPECT_TRUE(got == c.cur || (std::isnan(got) && std::isnan(c.cur))) << got;
  }
}

// Every field is run with both profiles; the _server and _full suffixes keep the generated test
// names distinct.
INSTANTIATE_TEST_SUITE_P(All, NumberDeltaTest,
                         testing::Combine(testing::ValuesIn(kNumberFields), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<NumberField, bool>>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_server" : "_full");
                         });

class WheelNumberDeltaTest : public testing::TestWithParam<std::tuple<WheelNumberField, bool>> {};

TEST_P(WheelNumberDeltaTest, SentOnlyWhenTheChangePassesTheTest) {
  const auto& [field, server] = GetParam();
  for (const Change& c : ChangesFor(server ? field.server : field.full)) {
    SCOPED_TRACE(Describe(c));
    model::Telemetry prev = Sample(server);
    model::Telemetry cur = prev;
    field.value(prev.Wheels[kWheel]) = c.prev;
    field.value(cur.Wheels[kWheel]) = c.cur;
    const ingestv1::DetailFrame d = ComputeDetailDeltaForProfile(prev, cur);
    if (!c.sent) {
      EXPECT_TRUE(DetailFrameEmpty(&d)) << PresentFields(d);
      continue;
    }
    // Nothing but the wheel list may appear besides time, and it must hold exactly one entry.
    ASSERT_EQ(PresentFields(d), "time wheels");
    ASSERT_EQ(d.wheels_size(), 1);
    EXPECT_EQ(d.wheels(0).wheel_index(), kWheel);
    ASSERT_EQ(PresentFields(d.wheels(0)), field.name);
    const auto* fd = d.wheels(0).GetDescriptor()->FindFieldByName(field.name);
    const double got = d.wheels(0).GetReflection()->GetDouble(d.wheels(0), fd);
    EXPECT_TRUE(got == c.cur || (std::isnan(got) && std::isnan(c.cur))) << got;
  }
}

INSTANTIATE_TEST_SUITE_P(All, WheelNumberDeltaTest,
                         testing::Combine(testing::ValuesIn(kWheelNumberFields), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<WheelNumberField, bool>>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_server" : "_full");
                         });

class DiscreteDeltaTest : public testing::TestWithParam<std::tuple<DiscreteField, bool>> {};

TEST_P(DiscreteDeltaTest, SentWhenItDiffers) {
  const auto& [field, server] = GetParam();
  model::Telemetry prev = Sample(server);
  // The start value is 1, so the later change to 0 also checks that a return to the default value
  // is sent.
  field.set(prev, 1);
  model::Telemetry cur = prev;
  // Identical samples must give an empty delta before any change is made.
  EXPECT_TRUE(EmptyDelta(prev, cur));

  field.set(cur, 0);
  const ingestv1::DetailFrame d = ComputeDetailDeltaForProfile(prev, cur);
  // A field outside the reduced table is never sent when the sample is kReduced, however much it
  // changes.
  if (server && !field.in_server) {
    EXPECT_TRUE(DetailFrameEmpty(&d)) << PresentFields(d);
  } else if (field.wheel) {
    ASSERT_EQ(d.wheels_size(), 1);
    EXPECT_EQ(d.wheels(0).wheel_index(), kWheel);
    EXPECT_EQ(PresentFields(d.wheels(0)), field.name);
  } else {
    EXPECT_EQ(PresentFields(d), std::string("time ") + field.name);
  }
}

INSTANTIATE_TEST_SUITE_P(All, DiscreteDeltaTest,
                         testing::Combine(testing::ValuesIn(kDiscreteFields), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<DiscreteField, bool>>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_server" : "_full");
                         });

struct VectorCase {
  const char* name;
  model::Vector model::Telemetry::*field;
  double tolerance;
  // Whether the reduced frame table has a rule for this vector.
  bool in_server;

  // Lets gtest print the parameter by its name.
  friend void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }
};

const VectorCase kVectors[] = {
    {"local_acceleration", &model::Telemetry::LocalAcceleration, 0.1, true},
    {"last_impact_position", &model::Telemetry::LastImpactPos, 0.01, false},
};

class VectorDeltaTest : public testing::TestWithParam<std::tuple<VectorCase, bool>> {};

TEST_P(VectorDeltaTest, WholeVectorWhenAnyComponentMovesBeyondTolerance) {
  const auto& [vc, server] = GetParam();
  const double t = vc.tolerance;
  double model::Vector::*const components[] = {&model::Vector::X, &model::Vector::Y,
                                               &model::Vector::Z};
  for (auto component : components) {
    const model::Telemetry prev = Sample(server);
    model::Telemetry cur = prev;
    (cur.*vc.field).*component = t;  // a change of exactly t
    EXPECT_TRUE(EmptyDelta(prev, cur));
    (cur.*vc.field).*component = kNaN;
    EXPECT_TRUE(EmptyDelta(prev, cur));

    // The other two components move by only half the tolerance; only the 2t component triggers,
    // yet all three must be sent.
    cur.*vc.field = {-0.5 * t, 0.5 * t, 0};
    (cur.*vc.field).*component = 2 * t;
    const ingestv1::DetailFrame d = ComputeDetailDeltaForProfile(prev, cur);
    if (server && !vc.in_server) {
      EXPECT_TRUE(DetailFrameEmpty(&d));
      continue;
    }
    ASSERT_EQ(PresentFields(d), std::string("time ") + vc.name);
    const auto& v = static_cast<const ingestv1::Vector&>(
        d.GetReflection()->GetMessage(d, d.GetDescriptor()->FindFieldByName(vc.name)));
    // The wire Vector stores floats, so each expected value is narrowed the same way.
    EXPECT_EQ(v.x(), static_cast<float>((cur.*vc.field).X));
    EXPECT_EQ(v.y(), static_cast<float>((cur.*vc.field).Y));
    EXPECT_EQ(v.z(), static_cast<float>((cur.*vc.field).Z));
  }
}

INSTANTIATE_TEST_SUITE_P(All, VectorDeltaTest,
                         testing::Combine(testing::ValuesIn(kVectors), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<VectorCase, bool>>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_server" : "_full");
                         });

TEST(DetailDeltaTest, IdenticalSamplesGiveOnlyTime) {
  for (bool server : {false, true}) {
    model::Telemetry t = DistinctTelemetry();
    if (server) t.DetailProfile = model::TelemetryDetailProfile::kReduced;
    // Even with every field set, comparing a sample with itself must leave only time.
    const ingestv1::DetailFrame d = ComputeDetailDeltaForProfile(t, t);
    EXPECT_EQ(PresentFields(d), "time");
    // The time is copied from the sample's Time, seconds and nanos alike.
    EXPECT_EQ(d.time().seconds(), 1'709'316'309);
    EXPECT_EQ(d.time().nanos(), 123'456'789);
    EXPECT_TRUE(DetailFrameEmpty(&d));
  }
}

TEST(DetailDeltaTest, TimeIsTheCurrentSamples) {
  model::Telemetry prev;
  model::Telemetry cur = prev;
  cur.Time = testing_records::SampleTime();
  // prev keeps its default time; the delta must carry cur's.
  EXPECT_EQ(ComputeDetailDelta(prev, cur).time().seconds(), 1'709'316'309);
}

TEST(DetailDeltaTest, NaNImpactMagnitudeIsInEveryDelta) {
  model::Telemetry t;
  t.LastImpactMagnitude = kNaN;
  for (int i = 0; i < 3; ++i) {
    // The sample is compared with itself each round, and the NaN is still sent every time because
    // the test is exact.
    const ingestv1::DetailFrame d = ComputeDetailDelta(t, t);
    ASSERT_TRUE(d.has_last_impact_magnitude());
    EXPECT_TRUE(std::isnan(d.last_impact_magnitude()));
  }
}

TEST(DetailDeltaTest, DentsAllEightWhenAnyChanges) {
  model::Telemetry prev;
  model::Telemetry cur = prev;
  cur.DentSeverity[7] = 2;
  ingestv1::DetailFrame d = ComputeDetailDelta(prev, cur);
  ASSERT_EQ(d.dent_severity_size(), 8);
  EXPECT_EQ(d.dent_severity(7), 2u);
  EXPECT_EQ(d.dent_severity(0), 0u);

  // Repaired back to no damage: the zeros are sent, or the receiver would keep the dent.
  d = ComputeDetailDelta(cur, prev);
  ASSERT_EQ(d.dent_severity_size(), 8);
  EXPECT_EQ(d.dent_severity(7), 0u);
  EXPECT_FALSE(DetailFrameEmpty(&d));

  cur.DetailProfile = model::TelemetryDetailProfile::kReduced;
  // The reduced table has no dent rule, so even the damage seen above produces no dents.
  EXPECT_EQ(ComputeDetailDeltaForProfile(prev, cur).dent_severity_size(), 0);
}

TEST(DetailDeltaTest, TyreTemperaturesAllThreeOnAnyExactChange) {
  model::Telemetry prev;
  prev.Wheels[1].Temperature = {80.0, 81.0, 82.0};
  model::Telemetry cur = prev;
  // A change far below any tolerance, yet sent, because temperatures use the exact test.
  cur.Wheels[1].Temperature[0] = 80.0000001;
  const ingestv1::DetailFrame d = ComputeDetailDelta(prev, cur);
  ASSERT_EQ(d.wheels_size(), 1);
  EXPECT_EQ(d.wheels(0).wheel_index(), 1u);
  EXPECT_EQ(PresentFields(d.wheels(0)), "temperature");
  ASSERT_EQ(d.wheels(0).temperature_size(), 3);
  EXPECT_EQ(d.wheels(0).temperature(0), 80.0000001);
  EXPECT_EQ(d.wheels(0).temperature(2), 82.0);

  prev.Wheels[1].Temperature[2] = kNaN;
  // prev against itself: only the NaN makes the temperatures differ.
  EXPECT_EQ(ComputeDetailDelta(prev, prev).wheels_size(), 1) << "NaN is always a change";

  cur.DetailProfile = model::TelemetryDetailProfile::kReduced;
  // The reduced wheel table has no temperature rule, so the changed wheel leaves no entry.
  EXPECT_EQ(ComputeDetailDeltaForProfile(prev, cur).wheels_size(), 0);
}

TEST(DetailDeltaTest, ChangedWheelsInWheelOrder) {
  model::Telemetry prev;
  model::Telemetry cur = prev;
  // Wheel 3 is changed before wheel 1, yet the entries must come out in index order.
  cur.Wheels[3].BrakeTemp = 400;
  cur.Wheels[1].Wear = 0.5;
  const ingestv1::DetailFrame d = ComputeDetailDelta(prev, cur);
  ASSERT_EQ(d.wheels_size(), 2);
  EXPECT_EQ(d.wheels(0).wheel_index(), 1u);
  EXPECT_EQ(PresentFields(d.wheels(0)), "wear");
  EXPECT_EQ(d.wheels(1).wheel_index(), 3u);
  EXPECT_EQ(PresentFields(d.wheels(1)), "brake_temp");
}

TEST(DetailDeltaTest, ProfileIsTheCurrentSamples) {
  model::Telemetry prev;
  prev.DetailProfile = model::TelemetryDetailProfile::kReduced;
  model::Telemetry cur;
  cur.EngineWaterTemp = 90;
  // prev is kReduced but cur is not, so the full table applies and EngineWaterTemp, which is
  // missing from the reduced table, is sent.
  EXPECT_TRUE(ComputeDetailDeltaForProfile(prev, cur).has_engine_water_temp());
  EXPECT_FALSE(internal::computeRF2ServerDetailDelta(prev, cur).has_engine_water_temp());
}

TEST(DetailDeltaTest, WheelDeltaHelpers) {
  model::WheelTelemetry prev;
  model::WheelTelemetry cur = prev;
  cur.Rotation = 0.2;
  // Rotation is snapshot-only in the full table, so 0.2 gives no entry; the reduced table sends it
  // because 0.2 is beyond 0.1.
  EXPECT_FALSE(internal::computeWheelDetailDelta(0, prev, cur));
  const auto server = internal::computeRF2ServerWheelDetailDelta(3, prev, cur);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->wheel_index(), 3u);
  EXPECT_EQ(PresentFields(*server), "rotation");

  cur.Camber = 0.01;
  const auto full = internal::computeWheelDetailDelta(2, prev, cur);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->wheel_index(), 2u);
  // Camber 0.01 is beyond 0.0005; Rotation is still changed but not listed, as the full table
  // never sends it.
  EXPECT_EQ(PresentFields(*full), "camber");
}

TEST(DetailDeltaTest, ChangedCompoundTextIsRepaired) {
  model::Telemetry prev;
  model::Telemetry cur = prev;
  cur.RearTireCompoundName = "\xE9t\xE9";
  const ingestv1::DetailFrame d = ComputeDetailDelta(prev, cur);
  ASSERT_TRUE(d.has_rear_tire_compound());
  // Each byte that is not valid UTF-8 is replaced by U+FFFD, and the valid byte between them is
  // kept.
  EXPECT_EQ(d.rear_tire_compound(), "\uFFFDt\uFFFD");
}

TEST(DetailDeltaTest, ReusedFrameKeepsNothingOfItsLastUse) {
  const model::Telemetry t = DistinctTelemetry();
  ingestv1::DetailFrame f;
  ToIngestDetailSnapshot(t, &f);
  // The delta clears everything the snapshot wrote, wheel entries included, before setting time.
  ComputeDetailDelta(t, t, &f);
  EXPECT_EQ(PresentFields(f), "time");
  model::Telemetry cur = t;
  cur.Wheels[0].BrakeTemp += 10;
  ComputeDetailDeltaForProfile(t, cur, &f);
  ASSERT_EQ(f.wheels_size(), 1);
  // The frame now holds only the one changed wheel, with none of the earlier entries left in it.
  EXPECT_EQ(PresentFields(f.wheels(0)), "brake_temp");
}

}  // namespace
}  // namespace stintra::convert
