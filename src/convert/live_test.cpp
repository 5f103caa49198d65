/*
 * Pins down the behaviour of the live-view converters. Each test builds a model record or lap
 * frame, converts it with the fixed kNow, and checks the resulting message field by field. The
 * cases cover the rules that are easiest to break: the stable sort with place 0 last, turning
 * cumulative sector times into splits (zero for anything missing, out of order or NaN), status and
 * positions-gained mapping, replacing invalid UTF-8, clamping lap-frame positions to 0..255, which
 * timestamps count as absent, and narrowing telemetry doubles to float. The literal values
 * expected here are the ones the testing_records helpers produce.
 */
#include "convert/live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "convert/test_records.h"

namespace stintra::convert {
namespace {

using testing_records::DistinctDriver;
using testing_records::DistinctTelemetry;
using testing_records::SampleTime;

// The nonzero nanosecond part shows that nanos survive the conversion. The seconds value lies far
// from both times liveTimestamp treats as zero, so kNow is never mistaken for an absent time.
const base::WallTime kNow{std::chrono::seconds(1'800'000'000) + std::chrono::nanoseconds(7)};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Requires a timestamp equal to kNow down to the nanosecond. That proves the converter stamped the
// `now` argument rather than reading a clock.
void ExpectNow(const google::protobuf::Timestamp& t) {
  EXPECT_EQ(t.seconds(), 1'800'000'000);
  EXPECT_EQ(t.nanos(), 7);
}

// Every session field is set to a distinct value so that a swapped or dropped field shows up.
TEST(LiveSessionFromModelTest, CopiesTheSession) {
  model::Session s;
  s.ServerName = "Srv";
  s.ServerIP = {0, 0, 0, 0};
  s.ServerPort = 64000;
  s.NumPlayers = 12;
  s.MaxPlayers = 30;
  // The surrounding spaces must survive in track_name. Only the track key sees a trimmed,
  // lowercased form.
  s.TrackName = " Spa ";
  s.SessionTime = 99.5;
  s.Type = model::SessionType::kQualifying2;
  s.MaxLaps = 8;
  s.LapDist = 7004;
  s.Raining = 0.5;
  s.AmbientTemp = 17;
  s.TrackTemp = 25;
  // 90.7 is expected to arrive as 90 in max_duration_sec: the fraction is cut off, not rounded up.
  s.MaxSessionTime = 90.7;
  s.TrackLayoutName = "GP";
  s.TrackNativeID = "";
  s.Sim = "";
  s.SourceID = "ac:1";
  const timingv1::LiveSession m = LiveSessionFromModel(s);
  EXPECT_EQ(m.server_name(), "Srv");
  EXPECT_EQ(m.server_ip(), "0.0.0.0");
  EXPECT_EQ(m.server_port(), 64000u);
  EXPECT_EQ(m.num_players(), 12u);
  EXPECT_EQ(m.max_players(), 30u);
  EXPECT_EQ(m.track_name(), " Spa ");
  EXPECT_EQ(m.session_time(), 99.5);
  EXPECT_EQ(m.session_type(), timingv1::SESSION_TYPE_QUAL2);
  EXPECT_EQ(m.max_laps(), 8);
  EXPECT_EQ(m.lap_dist(), 7004);
  EXPECT_EQ(m.raining(), 0.5);
  EXPECT_EQ(m.ambient_temp(), 17);
  EXPECT_EQ(m.track_temp(), 25);
  EXPECT_EQ(m.max_duration_sec(), 90);
  // The expected key is what model::TrackIdentityKey gives for "spa" and "gp". So " Spa " and "GP"
  // are trimmed and lowercased before keying, while track_name and track_layout_name keep their
  // raw text.
  EXPECT_EQ(m.track_key(), model::TrackIdentityKey("", "spa", "gp", ""));
  EXPECT_EQ(m.track_layout_name(), "GP");
  EXPECT_EQ(m.sim(), "");
  EXPECT_EQ(m.source_id(), "ac:1");
  EXPECT_EQ(m.country_code(), "");
}

TEST(LiveSessionFromModelTest, AbsentAddressIsEmpty) {
  EXPECT_EQ(LiveSessionFromModel(model::Session{}).server_ip(), "");
}

// Places {3, 0, 1, 0, 2} for ids 10..14 must give 12 (1st), 14 (2nd), 10 (3rd), then 11 and 13 in
// their input order. This shows that place 0 sorts last and that the sort is stable among equal
// places.
TEST(LiveTableFromModelTest, SortsByPositionWithZeroLast) {
  model::Session s;
  const int places[] = {3, 0, 1, 0, 2};
  for (int i = 0; i < 5; ++i) {
    model::Driver d;
    d.ID = 10 + i;
    d.Place = static_cast<std::uint8_t>(places[i]);
    s.Drivers.push_back(d);
  }
  const timingv1::LiveTable table = LiveTableFromModel(s, kNow);
  std::vector<std::uint64_t> ids;
  for (const auto& d : table.drivers())
    ids.push_back(d.driver_id());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{12, 14, 10, 11, 13}));
  // The model session carries nothing for session_id, so the table leaves it empty.
  EXPECT_EQ(table.session_id(), "");
  // Rows are stamped with the `now` passed to LiveTableFromModel.
  ExpectNow(table.drivers(0).time());
}

// Places run 128 down to 1 in input order, so the table must reverse them completely. All 128 rows
// must survive with positions 1..128, which covers the full range the uint8 place allows here.
TEST(LiveTableFromModelTest, HundredTwentyEightDrivers) {
  model::Session s;
  for (int i = 0; i < 128; ++i) {
    model::Driver d = DistinctDriver(i);
    d.Place = static_cast<std::uint8_t>(128 - i);
    s.Drivers.push_back(d);
  }
  const timingv1::LiveTable table = LiveTableFromModel(s, kNow);
  ASSERT_EQ(table.drivers_size(), 128);
  for (int i = 0; i < 128; ++i)
    EXPECT_EQ(table.drivers(i).position(), i + 1u);
}

// DistinctDriver(5) supplies cumulative sector times. The expectations below are the differences
// between successive cumulative values, which become per-sector splits.
TEST(LiveTableDriverFromModelTest, CopiesTheDriver) {
  model::Driver d = DistinctDriver(5);
  // Padding and mixed case check that class_key and class_display are both derived from the raw
  // class text.
  d.VehicleClass = " LMP2 (Elms) ";
  const timingv1::LiveTableDriver m = LiveTableDriverFromModel(d, kNow);
  ExpectNow(m.time());
  EXPECT_EQ(m.position(), 3u);
  EXPECT_EQ(m.driver_id(), 5u);
  EXPECT_EQ(m.driver_no(), 6u);
  EXPECT_EQ(m.driver_name(), "Driver 5");
  EXPECT_EQ(m.vehicle_name(), "Porsche 963");
  EXPECT_EQ(m.best_lap(), 93.3);
  EXPECT_EQ(m.last_lap(), 93.6);
  EXPECT_EQ(m.current_sector1(), 31.7);
  // EXPECT_DOUBLE_EQ because a difference of two doubles need not equal the double nearest the
  // decimal literal. Unsubtracted values such as sector 1 can be compared exactly.
  EXPECT_DOUBLE_EQ(m.current_sector2(), 62.8 - 31.7);
  EXPECT_EQ(m.best_sector1(), 31.1);
  EXPECT_DOUBLE_EQ(m.best_sector2(), 62.2 - 31.1);
  EXPECT_DOUBLE_EQ(m.best_sector3(), 93.3 - 62.2);
  EXPECT_EQ(m.last_sector1(), 31.4);
  EXPECT_DOUBLE_EQ(m.last_sector2(), 62.5 - 31.4);
  EXPECT_DOUBLE_EQ(m.last_sector3(), 93.6 - 62.5);
  EXPECT_EQ(m.gap(), 14.5);
  EXPECT_EQ(m.gap_laps(), 2u);
  EXPECT_EQ(m.interval(), 1.25);
  EXPECT_EQ(m.laps(), 17u);
  EXPECT_EQ(m.pits(), 2u);
  EXPECT_TRUE(m.in_pits());
  EXPECT_EQ(m.status(), timingv1::DRIVER_STATUS_LIVE);
  EXPECT_EQ(m.status_reason(), "running");
  EXPECT_EQ(m.start_position(), 7u);
  // 4 is start position 7 minus position 3: a gain is positive.
  EXPECT_EQ(m.pos_gained(), 4);
  // Here the " (" between "LMP2" and "Elms" collapses to a single hyphen, the outer spaces and ")"
  // disappear, and the letters are lowercased.
  EXPECT_EQ(m.class_key(), "lmp2-elms");
  EXPECT_EQ(m.class_display(), "LMP2 (Elms)");
}

// One row of the split table: cumulative sector 1, sector 2 and lap times as the model holds them,
// plus the split 2 and split 3 expected from them.
struct SplitCase {
  const char* name;
  double s1, s2, lap;  // cumulative model values (best and current share the rules)
  double want_s2, want_s3;
};

// Traced: Normal gives 70-30=40 and 100-70=30. A zero or not-increasing sector 1 zeroes only split
// 2. A zero lap zeroes only split 3. A zero sector 2 zeroes both. Sector 2 past the lap gives
// 110-30=80 and a split 3 of 0 instead of -10. NaN everywhere gives zeros.
const SplitCase kBestSplits[] = {
    {"Normal", 30, 70, 100, 40, 30},
    {"NoBestSector1", 0, 70, 100, 0, 30},
    {"Sector1NotBeforeSector2", 70, 70, 100, 0, 30},
    {"NoBestLap", 30, 70, 0, 40, 0},
    {"NoBestSector2", 30, 0, 100, 0, 0},
    {"Sector2AfterLap", 30, 110, 100, 80, 0},
    {"NaN", kNaN, kNaN, kNaN, 0, 0},
};

class BestSplitTest : public testing::TestWithParam<SplitCase> {};

// The same cumulative values go into both the best and the current fields, to show that both
// follow the same split rule. The current fields have no lap input, so only best_sector3 is
// checked for split 3.
TEST_P(BestSplitTest, SplitsCumulativeTimes) {
  const SplitCase& c = GetParam();
  model::Driver d;
  d.BestSector1 = c.s1;
  d.BestSector2 = c.s2;
  d.BestLapTime = c.lap;
  d.CurSector1 = c.s1;
  d.CurSector2 = c.s2;
  const timingv1::LiveTableDriver m = LiveTableDriverFromModel(d, kNow);
  EXPECT_EQ(m.best_sector2(), c.want_s2);
  EXPECT_EQ(m.best_sector3(), c.want_s3);
  EXPECT_EQ(m.current_sector2(), c.want_s2);
}

// gtest requires each instance name to be unique and made of letters, digits and underscores, so
// case names must stay in that form.
INSTANTIATE_TEST_SUITE_P(All, BestSplitTest, testing::ValuesIn(kBestSplits),
                         [](const testing::TestParamInfo<SplitCase>& p) { return p.param.name; });

// Case for the last-lap splits. Unlike the best splits, all three outputs are checked, including
// sector 1.
struct LastSplitCase {
  const char* name;
  double s1, s2, lap;
  double want_s1, want_s2, want_s3;
};

// Traced: Normal gives 30, 40, 30. A zero lap, a zero sector 2, a sector 1 not before sector 2, or
// a NaN sector 1 zero all three splits. A zero sector 1 leaves 0, then the whole 70 as split 2 and
// 30 as split 3. Sector 2 past the lap keeps 30 and 80 but clamps split 3 to 0.
const LastSplitCase kLastSplits[] = {
    {"Normal", 30, 70, 100, 30, 40, 30},  {"NoLap", 30, 70, 0, 0, 0, 0},
    {"NoSector2", 30, 0, 100, 0, 0, 0},   {"Sector1NotBeforeSector2", 70, 70, 100, 0, 0, 0},
    {"NoSector1", 0, 70, 100, 0, 70, 30}, {"Sector2AfterLapClampsSector3", 30, 110, 100, 30, 80, 0},
    {"NaN", kNaN, 70, 100, 0, 0, 0},
};

class LastSplitTest : public testing::TestWithParam<LastSplitCase> {};

TEST_P(LastSplitTest, SplitsAllThreeOrNone) {
  const LastSplitCase& c = GetParam();
  model::Driver d;
  d.LastSector1 = c.s1;
  d.LastSector2 = c.s2;
  d.LastLapTime = c.lap;
  const timingv1::LiveTableDriver m = LiveTableDriverFromModel(d, kNow);
  EXPECT_EQ(m.last_sector1(), c.want_s1);
  EXPECT_EQ(m.last_sector2(), c.want_s2);
  EXPECT_EQ(m.last_sector3(), c.want_s3);
}

INSTANTIATE_TEST_SUITE_P(All, LastSplitTest, testing::ValuesIn(kLastSplits),
                         [](const testing::TestParamInfo<LastSplitCase>& p) {
                           return p.param.name;
                         });

// Model status values 1 to 5 map one-to-one onto LIVE through DNS. Value 0, and values beyond 5
// such as 6 and 255, all give DRIVER_STATUS_UNKNOWN.
TEST(LiveTableDriverFromModelTest, StatusMapping) {
  const struct {
    int model;
    timingv1::DriverStatus want;
  } cases[] = {
      {0, timingv1::DRIVER_STATUS_UNKNOWN},  {1, timingv1::DRIVER_STATUS_LIVE},
      {2, timingv1::DRIVER_STATUS_FINISHED}, {3, timingv1::DRIVER_STATUS_DNF},
      {4, timingv1::DRIVER_STATUS_DQ},       {5, timingv1::DRIVER_STATUS_DNS},
      {6, timingv1::DRIVER_STATUS_UNKNOWN},  {255, timingv1::DRIVER_STATUS_UNKNOWN},
  };
  for (const auto& c : cases) {
    model::Driver d;
    d.Status = static_cast<model::Status>(c.model);
    EXPECT_EQ(LiveTableDriverFromModel(d, kNow).status(), c.want) << "model status " << c.model;
  }
}

// Expected gain is start minus place when both are nonzero. A zero on either side gives 0 rather
// than a bogus gain. {255, 1} gives 254, which needs the signed pos_gained field rather than a
// uint8.
TEST(LiveTableDriverFromModelTest, PositionsGained) {
  const struct {
    int start, place, want;
  } cases[] = {{7, 3, 4}, {3, 7, -4}, {0, 3, 0}, {7, 0, 0}, {255, 1, 254}};
  for (const auto& c : cases) {
    model::Driver d;
    d.StartPosition = static_cast<std::uint8_t>(c.start);
    d.Place = static_cast<std::uint8_t>(c.place);
    EXPECT_EQ(LiveTableDriverFromModel(d, kNow).pos_gained(), c.want)
        << c.start << " -> " << c.place;
  }
}

// "\xC3" is a lone UTF-8 lead byte. The name must come out as one U+FFFD replacement character.
// The bad byte is dropped from class_key but replaced in class_display, and the unset vehicle name
// stays empty.
TEST(LiveTableDriverFromModelTest, EmptyAndInvalidText) {
  model::Driver d;
  d.Name = "\xC3";
  d.VehicleClass = "\xE9lite";
  const timingv1::LiveTableDriver m = LiveTableDriverFromModel(d, kNow);
  EXPECT_EQ(m.driver_name(), "\uFFFD");
  EXPECT_EQ(m.vehicle_name(), "");
  EXPECT_EQ(m.class_key(), "lite");
  EXPECT_EQ(m.class_display(), "\uFFFDlite");
  std::string bytes;
  // The serialize-and-parse round trip checks that every string in the row is valid enough to
  // travel as a protobuf string field.
  EXPECT_TRUE(m.SerializeToString(&bytes));
  timingv1::LiveTableDriver back;
  EXPECT_TRUE(back.ParseFromString(bytes));
}

// A lap frame with distinct values in every field that LivePosition reads. closed_at is set, so
// the row's time must come from it rather than from kNow.
ingestv1::LapFrame SampleLapFrame() {
  ingestv1::LapFrame f;
  f.set_driver_id(77);
  f.set_driver_name("Ann");
  f.set_vehicle_name("BMW M4 GT3");
  f.set_lap_number(12);
  f.set_lap_time_ms(93'456);
  f.set_sector1_ms(30'001);
  f.set_sector2_ms(31'002);
  f.set_sector3_ms(32'453);
  f.set_place_at_close(4);
  f.set_laps_behind_leader(1);
  // A negative gap is kept: -1500 ms is expected as -1.5 s, not zero.
  f.set_gap_to_leader_ms(-1'500);
  f.set_in_pits(true);
  f.mutable_closed_at()->set_seconds(1'709'316'309);
  f.mutable_closed_at()->set_nanos(5);
  return f;
}

// nullptr stands for an absent frame and yields no row.
TEST(LivePositionTest, AbsentFrameGivesNone) {
  EXPECT_FALSE(LivePosition(nullptr, kNow));
}

// Millisecond fields arrive as seconds: 93456 becomes 93.456, and the sectors follow the same
// rule. place_at_close fills both position and start_position, and lap_number becomes laps.
TEST(LivePositionTest, RowFromTheLap) {
  const ingestv1::LapFrame f = SampleLapFrame();
  const auto row = LivePosition(&f, kNow);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->time().seconds(), 1'709'316'309);
  EXPECT_EQ(row->time().nanos(), 5);
  EXPECT_EQ(row->position(), 4u);
  EXPECT_EQ(row->start_position(), 4u);
  EXPECT_EQ(row->driver_id(), 77u);
  EXPECT_EQ(row->driver_name(), "Ann");
  EXPECT_EQ(row->vehicle_name(), "BMW M4 GT3");
  // Compared exactly, so the conversion from milliseconds must land on the same double as the
  // literal 93.456.
  EXPECT_EQ(row->last_lap(), 93.456);
  EXPECT_EQ(row->last_sector1(), 30.001);
  EXPECT_EQ(row->last_sector2(), 31.002);
  EXPECT_EQ(row->last_sector3(), 32.453);
  EXPECT_EQ(row->gap(), -1.5);
  EXPECT_EQ(row->gap_laps(), 1u);
  EXPECT_EQ(row->laps(), 12u);
  EXPECT_TRUE(row->in_pits());
  EXPECT_EQ(row->status(), timingv1::DRIVER_STATUS_LIVE);
}

// Traced: place 300 clamps to 255 and laps_behind -2 to 0. 255 and 255 pass unchanged. Place 0
// stays 0 while 256 laps clamp to 255. INT32_MIN laps clamp to 0.
TEST(LivePositionTest, Clamps) {
  const struct {
    std::uint32_t place;
    std::int32_t laps_behind;
    std::uint32_t want_position, want_gap_laps;
  } cases[] = {{300, -2, 255, 0}, {255, 255, 255, 255}, {0, 256, 0, 255}, {1, INT32_MIN, 1, 0}};
  for (const auto& c : cases) {
    ingestv1::LapFrame f;
    f.set_place_at_close(c.place);
    f.set_laps_behind_leader(c.laps_behind);
    const auto row = LivePosition(&f, kNow);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->position(), c.want_position);
    // start_position receives the same clamped place as position.
    EXPECT_EQ(row->start_position(), c.want_position);
    EXPECT_EQ(row->gap_laps(), c.want_gap_laps);
  }
}

// A missing timestamp, the Go zero time and the Unix epoch must each give kNow. One nanosecond
// past the epoch is a real time and is kept, so only an exact zero counts as absent.
TEST(LiveTimestampTest, ZeroTimesBecomeNow) {
  ExpectNow(internal::liveTimestamp(nullptr, kNow));

  google::protobuf::Timestamp go_zero;  // 0001-01-01T00:00:00Z
  go_zero.set_seconds(-62'135'596'800);
  ExpectNow(internal::liveTimestamp(&go_zero, kNow));

  google::protobuf::Timestamp epoch;
  ExpectNow(internal::liveTimestamp(&epoch, kNow));

  google::protobuf::Timestamp near_epoch;
  near_epoch.set_nanos(1);
  EXPECT_EQ(internal::liveTimestamp(&near_epoch, kNow).nanos(), 1);

  // A lap frame whose closed_at has been cleared takes the same path and is stamped with now.
  ingestv1::LapFrame f = SampleLapFrame();
  f.clear_closed_at();
  ExpectNow(LivePosition(&f, kNow)->time());
}

// DistinctTelemetry holds doubles, and the live sample stores floats. Each expectation is the
// float literal that the narrowed double must equal.
TEST(LiveTelemetryTest, CopiesTheSample) {
  const model::Telemetry t = DistinctTelemetry();
  const timingv1::LiveTelemetrySample m = LiveTelemetry(t);
  EXPECT_EQ(m.time().seconds(), 1'709'316'309);
  EXPECT_EQ(m.time().nanos(), 123'456'789);
  EXPECT_EQ(m.driver_id(), 42u);
  EXPECT_EQ(m.position().y(), 2.0f);
  EXPECT_EQ(m.local_velocity().z(), 6.0f);
  EXPECT_EQ(m.local_acceleration().x(), 7.0f);
  // The narrowed 0.91 must equal the float literal 0.91f.
  EXPECT_EQ(m.throttle(), 0.91f);
  EXPECT_EQ(m.brake(), 0.12f);
  EXPECT_EQ(m.steering(), -0.13f);
  EXPECT_EQ(m.gear(), 4);
  EXPECT_EQ(m.engine_rpm(), 7123.0f);
  EXPECT_EQ(m.fuel(), 45.5f);
  EXPECT_EQ(m.fuel_capacity(), 75.0f);
  EXPECT_EQ(m.lap_number(), 12);
  EXPECT_EQ(m.elapsed_time(), 1234.5f);
  EXPECT_EQ(m.current_sector(), 2);
  EXPECT_EQ(m.front_ride_height(), 0.045f);
  EXPECT_EQ(m.rear_ride_height(), 0.065f);
  EXPECT_EQ(m.front_downforce(), 3100.0f);
  EXPECT_EQ(m.rear_downforce(), 4200.0f);
  EXPECT_EQ(m.front_tire_compound(), "Medium");
  EXPECT_EQ(m.rear_tire_compound(), "Hard");
  ASSERT_EQ(m.wheels_size(), 4);
  // Each wheel is compared with static_cast<float> of its model value, so the test follows
  // whatever DistinctTelemetry holds. Only temperature index 2 is compared, after the count of 3
  // is asserted.
  for (int i = 0; i < 4; ++i) {
    const auto& w = t.Wheels[static_cast<std::size_t>(i)];
    EXPECT_EQ(m.wheels(i).brake_temp(), static_cast<float>(w.BrakeTemp));
    EXPECT_EQ(m.wheels(i).pressure(), static_cast<float>(w.Pressure));
    EXPECT_EQ(m.wheels(i).wear(), static_cast<float>(w.Wear));
    ASSERT_EQ(m.wheels(i).temperature_size(), 3);
    EXPECT_EQ(m.wheels(i).temperature(2), static_cast<float>(w.Temperature[2]));
  }
}

// Even an all-zero sample must carry four wheels of three temperatures each and a present position
// message, so a reader can index them without checking sizes.
TEST(LiveTelemetryTest, ZeroSampleStillHasFourWheelsOfThreeTemperatures) {
  const timingv1::LiveTelemetrySample m = LiveTelemetry(model::Telemetry{});
  ASSERT_EQ(m.wheels_size(), 4);
  for (const auto& w : m.wheels())
    EXPECT_EQ(w.temperature_size(), 3);
  EXPECT_TRUE(m.has_position());
}

// No clamping or sanitising is expected. NaN stays NaN, a double beyond the float range becomes
// +infinity, and -infinity stays -infinity.
TEST(LiveTelemetryTest, NarrowsNonFiniteAndHugeValues) {
  model::Telemetry t;
  t.Throttle = kNaN;
  t.EngineRPM = 1e300;
  t.Fuel = -std::numeric_limits<double>::infinity();
  const timingv1::LiveTelemetrySample m = LiveTelemetry(t);
  EXPECT_TRUE(std::isnan(m.throttle()));
  EXPECT_EQ(m.engine_rpm(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(m.fuel(), -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace stintra::convert
