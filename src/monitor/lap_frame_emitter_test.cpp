#include "monitor/lap_frame_emitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace stintra::monitor {
namespace {

namespace ingestv1 = ::stintra::ingest::v1;

class RecordingSender final : public Sender {
 public:
  void SendSession(const model::Session&) override {}
  void SendTelemetry(const model::Telemetry&) override {}
  void SendLapFrame(std::shared_ptr<const ingestv1::LapFrame> frame) override {
    frames.push_back(std::move(frame));
  }
  void SetConnector(std::string_view) override {}

  std::vector<std::shared_ptr<const ingestv1::LapFrame>> frames;
};

TEST(MsFromSecondsTest, RoundsHalvesAwayFromZeroAndRejectsWhatIsNotATime) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    std::uint32_t ms;
  } cases[] = {
      {0, 0},
      {-1, 0},
      {-0.0015, 0},
      {std::nan(""), 0},
      {kInf, 0},
      {-kInf, 0},
      {0.0004, 0},
      {0.0015, 2},
      {0.0014999, 1},
      {92.3456, 92346},
      {30.1, 30100},
      {1e-9, 0},
      {4294967.295, 4294967295u},
      {1e12, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MsFromSeconds(c.seconds), c.ms) << c.seconds;
}

model::Driver Driver(std::int32_t id, std::int32_t laps, double lap = 0, double s1 = 0,
                     double s2 = 0) {
  model::Driver d;
  d.ID = id;
  d.TotalLaps = laps;
  d.LastLapTime = lap;
  d.LastSector1 = s1;
  d.LastSector2 = s2;
  return d;
}

model::Session On(std::string server, std::vector<model::Driver> drivers) {
  model::Session s;
  s.ServerName = std::move(server);
  s.Drivers = std::move(drivers);
  return s;
}

// lap number, lap, sector 1, 2, 3 (ms), and the driver ID.
struct Frame {
  std::int32_t lap;
  std::uint32_t lap_ms, s1, s2, s3;
  std::uint64_t driver = 1;
  friend bool operator==(const Frame&, const Frame&) = default;
};

void PrintTo(const Frame& f, std::ostream* os) {
  *os << "{driver " << f.driver << " lap " << f.lap << ": " << f.lap_ms << " = " << f.s1 << " + "
      << f.s2 << " + " << f.s3 << "}";
}

struct EmitCase {
  std::string name;
  std::vector<model::Session> sessions;
  std::vector<Frame> frames;
};

void PrintTo(const EmitCase& c, std::ostream* os) {
  *os << c.name;
}

class LapFrameEmitterTest : public ::testing::TestWithParam<EmitCase> {};

TEST_P(LapFrameEmitterTest, EmitsOneFramePerLapCountIncrease) {
  auto sender = std::make_shared<RecordingSender>();
  LapFrameEmitter emitter(sender, base::SystemClock());
  for (const auto& s : GetParam().sessions)
    emitter.HandleSession(s);
  std::vector<Frame> got;
  for (const auto& f : sender->frames) {
    got.push_back({f->lap_number(), f->lap_time_ms(), f->sector1_ms(), f->sector2_ms(),
                   f->sector3_ms(), f->driver_id()});
  }
  EXPECT_EQ(got, GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LapFrameEmitterTest,
    ::testing::Values(
        EmitCase{"FirstSightingEmitsNothing", {On("A", {Driver(1, 5, 91, 30, 60)})}, {}},
        EmitCase{"CumulativeSectorsBecomePerSector",
                 {On("A", {Driver(1, 5)}), On("A", {Driver(1, 6, 92.3456, 30.1, 61.2)})},
                 {{6, 92346, 30100, 31100, 31146}}},
        EmitCase{"MissingSectorTwoLeavesTheRestToSectorThree",
                 {On("A", {Driver(1, 5)}), On("A", {Driver(1, 6, 90, 30, 0)})},
                 {{6, 90000, 30000, 0, 90000}}},
        EmitCase{"SectorTwoBeyondTheLapGivesNoSectorThree",
                 {On("A", {Driver(1, 5)}), On("A", {Driver(1, 6, 90, 30, 95)})},
                 {{6, 90000, 30000, 65000, 0}}},
        EmitCase{"SameCountEmitsOnce",
                 {On("A", {Driver(1, 5)}), On("A", {Driver(1, 6, 90, 30, 60)}),
                  On("A", {Driver(1, 6, 90, 30, 60)})},
                 {{6, 90000, 30000, 30000, 30000}}},
        EmitCase{"UnknownLapTimeIsSkippedAndNotRetried",
                 {On("A", {Driver(1, 5)}), On("A", {Driver(1, 6, 0)}), On("A", {Driver(1, 6, 90)}),
                  On("A", {Driver(1, 7, -3)}), On("A", {Driver(1, 8, 91)})},
                 {{8, 91000, 0, 0, 91000}}},
        EmitCase{"AJumpOfTwoEmitsOneFrameFromTheLatestLap",
                 {On("A", {Driver(1, 5)}), On("A", {Driver(1, 7, 88, 29, 58)})},
                 {{7, 88000, 29000, 29000, 30000}}},
        EmitCase{"WithoutServerNameNothingIsRemembered",
                 {On("", {Driver(1, 5)}), On("", {Driver(1, 6, 90)}), On("A", {Driver(1, 6, 90)}),
                  On("A", {Driver(1, 7, 91)})},
                 {{7, 91000, 0, 0, 91000}}},
        EmitCase{"ServersHaveTheirOwnWatermarks",
                 {On("A", {Driver(1, 9)}), On("B", {Driver(1, 2)}), On("B", {Driver(1, 3, 90)}),
                  On("A", {Driver(1, 10, 91)})},
                 {{3, 90000, 0, 0, 90000}, {10, 91000, 0, 0, 91000}}},
        EmitCase{"ARestartedSessionWaitsForTheHighestCount",
                 {On("A", {Driver(1, 5)}), On("A", {Driver(1, 0)}), On("A", {Driver(1, 3, 90)}),
                  On("A", {Driver(1, 5, 90)}), On("A", {Driver(1, 6, 92)})},
                 {{6, 92000, 0, 0, 92000}}},
        EmitCase{"DriversInListOrderAndIdMinusOneWidensUnsigned",
                 {On("A", {Driver(2, 1), Driver(-1, 1)}),
                  On("A", {Driver(2, 2, 90), Driver(-1, 2, 95)})},
                 {{2, 90000, 0, 0, 90000, 2}, {2, 95000, 0, 0, 95000, 4294967295u}}}),
    [](const auto& p) { return p.param.name; });

TEST(LapFrameEmitterFieldsTest, FillsEveryFieldOfTheFrame) {
  auto sender = std::make_shared<RecordingSender>();
  base::ManualClock clock;
  clock.Advance(std::chrono::milliseconds(250));
  LapFrameEmitter emitter(sender, clock);

  model::Session session = On("Club", {Driver(4, 10)});
  session.TrackName = "Spa";
  session.TrackLayoutName = "GP";
  session.TrackNativeID = "247";
  emitter.HandleSession(session);
  model::Driver& d = session.Drivers[0];
  d = Driver(4, 11, 100.5, 33.3, 66.6);
  d.Name = "Ann";
  d.VehicleName = "GT3";
  d.Place = 3;
  d.LapsBehindLeader = 1;
  d.TimeBehindLeader = 1.2345;
  d.CountLap = model::CountLap::kLapOnly;
  d.InPits = true;
  emitter.HandleSession(session);
  emitter.HandleTelemetry(model::Telemetry{});

  ASSERT_EQ(sender->frames.size(), 1u);
  const ingestv1::LapFrame& f = *sender->frames[0];
  EXPECT_EQ(f.driver_id(), 4u);
  EXPECT_EQ(f.driver_name(), "Ann");
  EXPECT_EQ(f.vehicle_name(), "GT3");
  EXPECT_EQ(f.track_name(), "Spa");
  EXPECT_EQ(f.track_layout_name(), "GP");
  EXPECT_EQ(f.track_native_id(), "247");
  EXPECT_EQ(f.lap_number(), 11);
  EXPECT_EQ(f.lap_time_ms(), 100500u);
  EXPECT_EQ(f.sector1_ms(), 33300u);
  EXPECT_EQ(f.sector2_ms(), 33300u);
  EXPECT_EQ(f.sector3_ms(), 33900u);
  EXPECT_EQ(f.place_at_close(), 3u);
  EXPECT_EQ(f.laps_behind_leader(), 1);
  EXPECT_EQ(f.gap_to_leader_ms(), 1235);
  EXPECT_EQ(f.count_lap(), ingestv1::COUNT_LAP_BUT_NOT_TIME);
  EXPECT_TRUE(f.in_pits());
  EXPECT_EQ(f.closed_at().seconds(), 1709316309);
  EXPECT_EQ(f.closed_at().nanos(), 250'000'000);
}

TEST(LapFrameEmitterFieldsTest, GapToLeaderRoundsHalvesAwayAndSaturates) {
  const struct {
    double seconds;
    std::int32_t ms;
  } cases[] = {{1.2345, 1235},
               {-0.0005, -1},
               {0.0004, 0},
               {-2.5, -2500},
               {std::nan(""), 0},
               {1e12, std::numeric_limits<std::int32_t>::max()},
               {-1e12, std::numeric_limits<std::int32_t>::min()}};
  for (const auto& c : cases) {
    auto sender = std::make_shared<RecordingSender>();
    LapFrameEmitter emitter(sender, base::SystemClock());
    emitter.HandleSession(On("A", {Driver(1, 1)}));
    model::Driver d = Driver(1, 2, 90);
    d.TimeBehindLeader = c.seconds;
    emitter.HandleSession(On("A", {d}));
    ASSERT_EQ(sender->frames.size(), 1u);
    EXPECT_EQ(sender->frames[0]->gap_to_leader_ms(), c.ms) << c.seconds;
  }
}

}  // namespace
}  // namespace stintra::monitor
