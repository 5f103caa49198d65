/*
 * Checks the detail snapshot conversions against the field tables of detail_test_fields.h. It
 * checks which fields each profile sets, read as reflection presence in field-number order, and
 * that each model value lands in the wire field of the same name. ToIngestDetailSnapshot gives the
 * full profile and internal::toIngestRF2ServerDetailSnapshot the server one, while
 * ToIngestDetailSnapshotForProfile picks between them from the sample's DetailProfile. Other tests
 * cover dents, flag bytes, repaired text, refilling an arena-owned frame, and DetailFrameEmpty.
 */
#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include <string>

#include "convert/detail.h"
#include "convert/detail_test_fields.h"
#include "convert/test_records.h"

namespace stintra::convert {
namespace {

using detail_fields::kAbsent;
using detail_fields::kDiscreteFields;
using detail_fields::kNumberFields;
using detail_fields::kWheelNumberFields;
using detail_fields::PresentFields;
using testing_records::DistinctTelemetry;

// The present fields expected on a full-profile frame, in the order ListFields reports them (by
// field number) and space-separated. dent_severity is left out because a zero sample has no dents;
// WithDents adds it.
const std::string kFullFrameFields =
    "time local_acceleration engine_max_rpm engine_water_temp engine_oil_temp clutch_rpm "
    "engine_torque max_gears front_ride_height rear_ride_height front_3rd_deflection "
    "rear_3rd_deflection front_wing_height front_downforce rear_downforce drag fuel fuel_capacity "
    "rear_brake_bias front_tire_compound rear_tire_compound front_tire_compound_index "
    "rear_tire_compound_index last_impact_time last_impact_magnitude last_impact_position "
    "turbo_boost_pressure battery_charge_fraction electric_motor_torque electric_motor_rpm "
    "electric_motor_temp electric_water_temp electric_motor_state speed_limiter headlights "
    "overheating front_flap_activated rear_flap_activated rear_flap_legal_status wheels";
// wheel_index is not listed because PresentFields skips it.
const std::string kFullWheelFields =
    "suspension_deflection ride_height suspension_force brake_temp brake_pressure rotation "
    "lateral_patch_vel longitudinal_patch_vel camber lateral_force longitudinal_force tire_load "
    "grip_fraction pressure temperature wear surface_type flat detached vertical_deflection toe "
    "carcass_temperature";
// A subset of the full list in the same order. It must agree with the server column of
// kNumberFields and with in_server of kDiscreteFields, or the per-field checks below disagree with
// this list.
const std::string kServerFrameFields =
    "time local_acceleration engine_max_rpm clutch_rpm engine_torque max_gears fuel "
    "fuel_capacity rear_brake_bias front_tire_compound rear_tire_compound "
    "front_tire_compound_index rear_tire_compound_index turbo_boost_pressure "
    "battery_charge_fraction speed_limiter rear_flap_activated rear_flap_legal_status wheels";
const std::string kServerWheelFields =
    "suspension_deflection ride_height suspension_force brake_temp brake_pressure rotation wear "
    "surface_type vertical_deflection";

// The field list with dent_severity in its place (after last_impact_position).
std::string WithDents(std::string fields) {
  const std::string after = "last_impact_position";
  // fields is taken by value, so the caller's constant stays unchanged; the name must occur in
  // fields.
  return fields.insert(fields.find(after) + after.size(), " dent_severity");
}

model::Telemetry ServerSample(model::Telemetry t) {
  // kReduced is the profile that ToIngestDetailSnapshotForProfile maps to the server snapshot; any
  // other value gives the full one.
  t.DetailProfile = model::TelemetryDetailProfile::kReduced;
  return t;
}

void ExpectWheels(const ingestv1::DetailFrame& f, const std::string& fields) {
  // ASSERT stops this helper before it indexes wheels that do not exist; each wheel's wheel_index
  // must equal its position.
  ASSERT_EQ(f.wheels_size(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.wheels(i).wheel_index(), static_cast<std::uint32_t>(i));
    EXPECT_EQ(PresentFields(f.wheels(i)), fields) << "wheel " << i;
  }
}

TEST(DetailSnapshotTest, ZeroSampleHasEveryFieldOfItsProfile) {
  const model::Telemetry zero;
  const ingestv1::DetailFrame full = ToIngestDetailSnapshot(zero);
  EXPECT_EQ(PresentFields(full), kFullFrameFields);
  ExpectWheels(full, kFullWheelFields);
  // Each wheel carries three temperature values even when the sample is all zeros.
  for (const auto& w : full.wheels())
    EXPECT_EQ(w.temperature_size(), 3);

  const ingestv1::DetailFrame server = internal::toIngestRF2ServerDetailSnapshot(zero);
  EXPECT_EQ(PresentFields(server), kServerFrameFields);
  ExpectWheels(server, kServerWheelFields);
}

TEST(DetailSnapshotTest, ProfileFollowsTheSample) {
  const model::Telemetry t = DistinctTelemetry();
  EXPECT_EQ(PresentFields(ToIngestDetailSnapshotForProfile(t)), WithDents(kFullFrameFields));
  const ingestv1::DetailFrame server = ToIngestDetailSnapshotForProfile(ServerSample(t));
  EXPECT_EQ(PresentFields(server), kServerFrameFields);
  ExpectWheels(server, kServerWheelFields);
  // Anything but the reduced profile is the full one.
  model::Telemetry other = t;
  // A value outside the named profiles must fall back to the full profile.
  other.DetailProfile = static_cast<model::TelemetryDetailProfile>(7);
  EXPECT_EQ(PresentFields(ToIngestDetailSnapshotForProfile(other)), WithDents(kFullFrameFields));
}

TEST(DetailSnapshotTest, DentsOnlyWhenOneIsNonZero) {
  model::Telemetry t;
  EXPECT_EQ(ToIngestDetailSnapshot(t).dent_severity_size(), 0);
  t.DentSeverity[5] = 1;
  const ingestv1::DetailFrame f = ToIngestDetailSnapshot(t);
  // One nonzero dent brings all eight entries in index order, the others as zero.
  ASSERT_EQ(f.dent_severity_size(), 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(f.dent_severity(i), i == 5 ? 1u : 0u);
}

// Every number goes to its own field: give each a value of its own and read it back by name.
TEST(DetailSnapshotTest, NumbersLandInTheirFields) {
  model::Telemetry t;
  // Each field gets the next value, 1001.25, 1002.25 and so on, with the wheel fields continuing
  // after the frame fields. No two fields share a value, so a swapped mapping is caught.
  double v = 1000.25;
  for (const auto& f : kNumberFields)
    f.value(t) = (v += 1);
  for (const auto& f : kWheelNumberFields)
    f.value(t.Wheels[2]) = (v += 1);
  const ingestv1::DetailFrame full = ToIngestDetailSnapshot(t);
  const ingestv1::DetailFrame server = internal::toIngestRF2ServerDetailSnapshot(t);

  const auto check = [](const google::protobuf::Message& m, const char* name, bool in_profile,
                        double want) {
    SCOPED_TRACE(name);
    const auto* fd = m.GetDescriptor()->FindFieldByName(name);
    // ASSERT inside the lambda returns from the lambda only, so one missing field does not stop
    // the loop over the others.
    ASSERT_NE(fd, nullptr);
    // Presence must match the profile exactly: a field the profile leaves out must be absent, not
    // merely zero.
    ASSERT_EQ(m.GetReflection()->HasField(m, fd), in_profile);
    if (in_profile) {
      EXPECT_EQ(m.GetReflection()->GetDouble(m, fd), want);
    }
  };
  // Replays the same sequence as the writes above, so each row expects the value it was given.
  v = 1000.25;
  for (const auto& f : kNumberFields) {
    v += 1;
    check(full, f.name, true, v);
    // kNotInProfile in the server column means the server frame must not have the field.
    check(server, f.name, f.server.kind != kAbsent.kind, v);
  }
  for (const auto& f : kWheelNumberFields) {
    v += 1;
    check(full.wheels(2), f.name, true, v);
    check(server.wheels(2), f.name, f.server.kind != kAbsent.kind, v);
  }
}

TEST(DetailSnapshotTest, OtherValuesLandInTheirFields) {
  const model::Telemetry t = DistinctTelemetry();
  const ingestv1::DetailFrame f = ToIngestDetailSnapshot(t);
  // The expected values are the ones DistinctTelemetry sets.
  EXPECT_EQ(f.time().seconds(), 1'709'316'309);
  EXPECT_EQ(f.time().nanos(), 123'456'789);
  EXPECT_EQ(f.local_acceleration().x(), 7.0f);
  EXPECT_EQ(f.local_acceleration().z(), 9.0f);
  EXPECT_EQ(f.last_impact_position().y(), 0.25f);
  EXPECT_EQ(f.max_gears(), 6u);
  EXPECT_EQ(f.front_tire_compound(), "Medium");
  EXPECT_EQ(f.rear_tire_compound(), "Hard");
  EXPECT_EQ(f.front_tire_compound_index(), 1u);
  EXPECT_EQ(f.rear_tire_compound_index(), 2u);
  EXPECT_EQ(f.electric_motor_state(), 2u);
  EXPECT_EQ(f.rear_flap_legal_status(), 2u);
  EXPECT_TRUE(f.speed_limiter() && f.headlights() && f.overheating() && f.front_flap_activated() &&
              f.rear_flap_activated());
  EXPECT_EQ(f.wheels(1).surface_type(), 2u);
  EXPECT_TRUE(f.wheels(1).flat());
  EXPECT_FALSE(f.wheels(1).detached());
  EXPECT_EQ(f.wheels(3).temperature(0), 415);
  EXPECT_EQ(f.wheels(3).temperature(2), 417);
  // Neither profile's list names these fields, so they stay unset even on a full sample.
  EXPECT_FALSE(f.has_local_rotation_accel());
  EXPECT_FALSE(f.has_steering_shaft_torque());
}

TEST(DetailSnapshotTest, FlagBytesAreTrueWhenNonZero) {
  model::Telemetry t;
  // Any nonzero byte, 7 or 255 here, must read as true.
  t.Wheels[0].Flat = 7;
  t.Wheels[0].Detached = 255;
  const ingestv1::DetailFrame f = ToIngestDetailSnapshot(t);
  EXPECT_TRUE(f.wheels(0).flat());
  EXPECT_TRUE(f.wheels(0).detached());
}

TEST(DetailSnapshotTest, WheelSnapshotsCarryTheirIndex) {
  const model::Telemetry t = DistinctTelemetry();
  // The index comes from the argument, not from the wheel data.
  const ingestv1::WheelDetail full = internal::wheelDetailSnapshot(3, t.Wheels[3]);
  EXPECT_EQ(full.wheel_index(), 3u);
  EXPECT_EQ(PresentFields(full), kFullWheelFields);
  const ingestv1::WheelDetail server = internal::rf2ServerWheelDetailSnapshot(1, t.Wheels[1]);
  EXPECT_EQ(server.wheel_index(), 1u);
  EXPECT_EQ(PresentFields(server), kServerWheelFields);
}

TEST(DetailSnapshotTest, InvalidCompoundTextIsRepaired) {
  model::Telemetry t;
  // The trailing byte is not valid UTF-8. The conversion replaces it with U+FFFD, and the
  // serialize-and-parse round trip must then succeed.
  t.FrontTireCompoundName = "Soft\xFF";
  const ingestv1::DetailFrame f = ToIngestDetailSnapshot(t);
  EXPECT_EQ(f.front_tire_compound(), "Soft\uFFFD");
  std::string bytes;
  EXPECT_TRUE(f.SerializeToString(&bytes));
  ingestv1::DetailFrame back;
  EXPECT_TRUE(back.ParseFromString(bytes));
}

TEST(DetailSnapshotTest, FillFormOnArenaAndReused) {
  const model::Telemetry t = DistinctTelemetry();
  google::protobuf::Arena arena;
  auto* f = google::protobuf::Arena::CreateMessage<ingestv1::DetailFrame>(&arena);
  // The fill form writes into a frame the caller owns, here one on an arena.
  ToIngestDetailSnapshot(t, f);
  EXPECT_EQ(PresentFields(*f), WithDents(kFullFrameFields));
  // Reused for a server snapshot: nothing of the full one stays behind.
  ToIngestDetailSnapshotForProfile(ServerSample(t), f);
  EXPECT_EQ(PresentFields(*f), kServerFrameFields);
  ExpectWheels(*f, kServerWheelFields);
}

TEST(DetailFrameEmptyTest, AbsentAndTimeOnlyFramesAreEmpty) {
  EXPECT_TRUE(DetailFrameEmpty(nullptr));
  ingestv1::DetailFrame f;
  EXPECT_TRUE(DetailFrameEmpty(&f));
  f.mutable_time()->set_seconds(5);
  // Setting time, even to a nonzero value, does not make the frame non-empty.
  EXPECT_TRUE(DetailFrameEmpty(&f));
}

// Setting any one field besides `time`, even to zero, makes a frame non-empty.
TEST(DetailFrameEmptyTest, AnyOtherFieldMakesItNonEmpty) {
  // Walks every field of DetailFrame by reflection, so a field added later is covered without
  // editing the test.
  const auto* d = ingestv1::DetailFrame::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* fd = d->field(i);
    if (fd->name() == "time") continue;
    SCOPED_TRACE(fd->name());
    ingestv1::DetailFrame f;
    const auto* r = f.GetReflection();
    switch (fd->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
        // Creating the submessage, or adding one entry to a repeated one, is enough to mark
        // presence.
        if (fd->is_repeated()) {
          r->AddMessage(&f, fd);
        } else {
          r->MutableMessage(&f, fd);
        }
        break;
      // The double, bool and string cases assume singular fields; only the uint32 case also
      // handles repeated fields.
      case google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(&f, fd, 0);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
        if (fd->is_repeated()) {
          r->AddUInt32(&f, fd, 0);
        } else {
          r->SetUInt32(&f, fd, 0);
        }
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&f, fd, false);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(&f, fd, "");
        break;
      default:
        // FAIL returns from the whole test, so a field of an unhandled type also skips the checks
        // of every field after it.
        FAIL() << "unhandled type";
    }
    EXPECT_FALSE(DetailFrameEmpty(&f));
  }
}

TEST(DetailFrameEmptyTest, SnapshotsAreNeverEmpty) {
  // The cast lets the address of the returned temporary be taken; it lives until the end of the
  // statement. A zero sample still sets its profile's fields, so the frame is not empty.
  EXPECT_FALSE(DetailFrameEmpty(
      &static_cast<const ingestv1::DetailFrame&>(ToIngestDetailSnapshot(model::Telemetry{}))));
}

}  // namespace
}  // namespace stintra::convert
