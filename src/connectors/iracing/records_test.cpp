/*
 * Tests for TelemetryRecord, SessionRecord and CurrentSector. Each test builds a snapshot with
 * TickBuilder and fills a SessionYAML by hand, then checks which model fields come from tick
 * variables and which from the session info. It also checks the defaults used when a variable is
 * absent or the info pointer is null.
 */
#include "connectors/iracing/records.h"

#include <gtest/gtest.h>

#include <array>

#include "connectors/iracing/test_tick.h"

namespace stintra::connectors::iracing {
namespace {

using testing::TickBuilder;

// A fixed wall time passed as now, expected back unchanged as the record's Time.
const base::WallTime kNow{std::chrono::seconds(1709316309)};

// Sets only the car index and user name; every other field keeps its default.
YAMLDriver Driver(std::int32_t car_idx, std::string name) {
  YAMLDriver d;
  d.CarIdx = car_idx;
  d.UserName = std::move(name);
  return d;
}

// With null info, the vehicle, driver ID, fuel capacity and sector keep their defaults even though
// PlayerCarIdx and LapDistPct are present; throttle and RPM still come from the tick.
TEST(TelemetryRecordTest, WithoutSessionInfoOnlyTheVariablesCount) {
  TickBuilder b;
  b.Float("Throttle", 0.75).Float("LapDistPct", 0.5).Int("PlayerCarIdx", 1).Float("RPM", 6000);
  const model::Telemetry t = TelemetryRecord(b.Build(), nullptr, kNow);
  EXPECT_EQ(t.Time, kNow);
  EXPECT_EQ(t.SourceID, "iracing");
  EXPECT_EQ(t.VehicleName, "");
  EXPECT_EQ(t.DriverID, 0U);
  EXPECT_EQ(t.FuelCapacity, 0);
  EXPECT_EQ(t.CurrentSector, 0);
  EXPECT_EQ(t.Throttle, 0.75);
  EXPECT_EQ(t.EngineRPM, 6000);
}

// The player is found by matching PlayerCarIdx 4 against CarIdx, not by list position. The entry
// at car index 1 carries a different car name that must not be picked.
TEST(TelemetryRecordTest, MapsThePlayersCar) {
  SessionYAML info;
  info.DriverInfo.DriverCarFuelMaxLtr = 110;
  info.DriverInfo.DriverCarRedLine = 8000;
  YAMLDriver other = Driver(1, "Other");
  other.CarScreenName = "Wrong car";
  YAMLDriver player = Driver(4, "Ann Lee");
  player.CarPath = "mx5 cup";
  player.UserID = 345678;
  info.DriverInfo.Drivers = {other, player};

  TickBuilder b;
  b.Int("PlayerCarIdx", 4).Float("VelocityX", 1).Float("VelocityY", 2).Float("VelocityZ", 3);
  b.Float("LongAccel", 4).Float("VertAccel", 5).Float("LatAccel", 6);
  b.Float("RollRate", 0.25).Float("YawRate", 0.5).Float("PitchRate", 0.75);
  b.Float("Yaw", 1.5).Float("Pitch", 0.125).Float("Roll", -0.25);
  b.Float("Clutch", 0.25).Float("SteeringWheelAngle", -0.5).Float("ThrottleRaw", 0.5);
  // The test expects this single EngineWarnings value to set both Overheating and SpeedLimiter.
  b.Float("BrakeRaw", 0.125).Int("Gear", 3).Int("EngineWarnings", 0x11).Int("Lap", 7);
  b.Double("SessionTime", 1234.5).Float("LapDeltaToBestLap", -0.25).Bool("OnPitRoad", 1);
  b.Float("LFwearL", 0.9).Float("LFwearM", 0.8).Float("LFcoldPressure", 165);
  b.Float("RRtempCL", 80).Float("RRtempCM", 81).Float("RRtempCR", 82).Float("LRshockDefl", 0.03);
  b.Float("RFbrakeLinePress", 40);

  const model::Telemetry t = TelemetryRecord(b.Build(), &info, kNow);
  EXPECT_EQ(t.VehicleName, "mx5 cup");
  EXPECT_EQ(t.DriverID, 345678U);
  EXPECT_EQ(t.LocalVelocity, (model::Vector{1, 2, 3}));
  EXPECT_EQ(t.LocalAcceleration, (model::Vector{4, 5, 6}));
  EXPECT_EQ(t.LocalRotation, (model::Vector{0.25, 0.5, 0.75}));
  EXPECT_EQ(t.Euler, (model::Euler{1.5, 0.125, -0.25}));
  EXPECT_EQ(t.UnfilteredClutch, 0.25);
  EXPECT_EQ(t.UnfilteredSteering, -0.5);
  EXPECT_EQ(t.UnfilteredThrottle, 0.5);
  EXPECT_EQ(t.UnfilteredBrake, 0.125);
  EXPECT_EQ(t.Gear, 3);
  EXPECT_TRUE(t.Overheating);
  EXPECT_TRUE(t.SpeedLimiter);
  EXPECT_EQ(t.LapNumber, 7);
  EXPECT_EQ(t.ElapsedTime, 1234.5);
  EXPECT_EQ(t.DeltaTime, -0.25);
  EXPECT_EQ(t.EngineMaxRPM, 8000);
  EXPECT_EQ(t.FuelCapacity, 110);
  // Wheel checks place LF at index 0, RF at 1, LR at 2 and RR at 3. 0.85 lies midway between the
  // readings 0.9 and 0.8, and tolerances are needed because the values pass through float storage.
  EXPECT_NEAR(t.Wheels[0].GripFract, 0.85, 1e-6);
  EXPECT_NEAR(t.Wheels[0].Wear, 0.2, 1e-6);
  EXPECT_EQ(t.Wheels[0].Pressure, 165);
  EXPECT_EQ(t.Wheels[1].BrakePressure, 40);
  EXPECT_NEAR(t.Wheels[2].SuspensionDeflection, 0.03, 1e-6);
  EXPECT_EQ(t.Wheels[3].Temperature, (std::array<double, 3>{80, 81, 82}));
  // RR has temperatures but no wear readings, so grip and wear stay 0.
  EXPECT_EQ(t.Wheels[3].GripFract, 0);  // no wear values at all
  EXPECT_EQ(t.Wheels[3].Wear, 0);
  EXPECT_EQ(t.Position, model::Vector{});
  // OnPitRoad is set to 1, yet InPitLane stays false, and Position stays zero.
  EXPECT_FALSE(t.InPitLane);
}

TEST(TelemetryRecordTest, EngineLimitPrefersTheLastShiftLight) {
  struct Case {
    double last_rpm, red_line, want;
  };
  // DriverCarSLLastRPM is used when nonzero. Otherwise the red line is used, and when both are 0
  // the result is 0.
  for (const Case& c : {Case{7900, 8000, 7900}, Case{0, 8000, 8000}, Case{0, 0, 0}}) {
    SessionYAML info;
    info.DriverInfo.DriverCarSLLastRPM = c.last_rpm;
    info.DriverInfo.DriverCarRedLine = c.red_line;
    EXPECT_EQ(TelemetryRecord(TickBuilder().Build(), &info, kNow).EngineMaxRPM, c.want);
  }
}

TEST(TelemetryRecordTest, SectorFromLapFraction) {
  SplitTimeInfo split;
  split.Sectors = {{0, 0.0}, {1, 0.31}, {2, 0.66}};
  struct Case {
    double d;
    std::int32_t want;
  };
  // Sector starts are inclusive: 0.66 already falls in sector 3, while 0.5 lies between 0.31 and
  // 0.66 and gives 2.
  for (const Case& c : {Case{0.0, 1}, Case{0.5, 2}, Case{0.66, 3}, Case{0.99, 3}}) {
    EXPECT_EQ(CurrentSector(split, c.d), c.want) << c.d;
  }
  SessionYAML info;
  info.SplitTimeInfo = split;
  TickBuilder b;
  // LapDistPct stored as a double is still read through the typed accessors.
  b.Double("LapDistPct", 0.5);
  EXPECT_EQ(TelemetryRecord(b.Build(), &info, kNow).CurrentSector, 2);
  // Without a LapDistPct variable the sector is 0, even when split info exists.
  EXPECT_EQ(TelemetryRecord(TickBuilder().Build(), &info, kNow).CurrentSector, 0);
}

TEST(SessionRecordTest, WithoutSessionInfo) {
  const model::Session s = SessionRecord(TickBuilder().Build(), nullptr, kNow);
  EXPECT_EQ(s.ServerName, "ir:local");
  EXPECT_EQ(s.GameType, "iracing_offline");
  EXPECT_EQ(s.Meta, nullptr);
  EXPECT_TRUE(s.Drivers.empty());
  EXPECT_EQ(s.SourceID, "iracing");
  EXPECT_EQ(s.Connector, "iracing");
  EXPECT_EQ(s.Time, kNow);
}

TEST(SessionRecordTest, ServerNameAndGameType) {
  struct Case {
    std::int64_t sub_session;
    std::int32_t official;
    const char* player;  // user name of the driver in DriverCarIdx; null: no such driver
    const char* want_name;
    const char* want_type;
  };
  // A nonzero sub-session gives "ir:<id>", and Official picks between hosted and official. With
  // sub-session 0 the name becomes "ir:sp:" plus the player's user name, and the type stays
  // offline whatever Official says. An empty or missing player name falls back to "ir:sp:local",
  // which differs from the "ir:local" used when info is null.
  const Case cases[] = {
      {123456, 0, "Ann Lee", "ir:123456", "iracing_hosted"},
      {123456, 1, "Ann Lee", "ir:123456", "iracing_official"},
      {0, 1, "Ann Lee", "ir:sp:Ann Lee", "iracing_offline"},
      {0, 0, "", "ir:sp:local", "iracing_offline"},
      {0, 0, nullptr, "ir:sp:local", "iracing_offline"},
  };
  for (const Case& c : cases) {
    SessionYAML info;
    info.WeekendInfo.SubSessionID = c.sub_session;
    info.WeekendInfo.Official = c.official;
    info.DriverInfo.DriverCarIdx = 2;
    if (c.player != nullptr) info.DriverInfo.Drivers = {Driver(2, c.player)};
    const model::Session s = SessionRecord(TickBuilder().Build(), &info, kNow);
    EXPECT_EQ(s.ServerName, c.want_name);
    EXPECT_EQ(s.GameType, c.want_type);
    // The iRacing meta record exists whenever session info is given.
    ASSERT_NE(s.IRacing(), nullptr);
    EXPECT_EQ(s.IRacing()->Official, c.official != 0);
  }
}

TEST(SessionRecordTest, CurrentSessionTypeAndLaps) {
  struct Case {
    const char* type;
    const char* laps;
    model::SessionType want_type;
    std::int32_t want_laps;
  };
  // Sessions are matched by SessionNum, not list index: the second entry holds SessionNum 2. Both
  // qualify spellings map to kQualifying1. Lap text that is not a number (" Unlimited ", "",
  // "lots") gives 0.
  const Case cases[] = {
      {"Race", "25", model::SessionType::kRace, 25},
      {"Lone Qualify", " Unlimited ", model::SessionType::kQualifying1, 0},
      {"open qualify", "", model::SessionType::kQualifying1, 0},
      {"Practice", "lots", model::SessionType::kPractice, 0},
      {"Offline Testing", "3", model::SessionType::kPractice, 3},
  };
  for (const Case& c : cases) {
    SessionYAML info;
    info.SessionInfo.Sessions = {{.SessionNum = 0, .SessionLaps = "9", .SessionType = "Race"},
                                 {.SessionNum = 2, .SessionLaps = c.laps, .SessionType = c.type}};
    TickBuilder b;
    b.Int("SessionNum", 2);
    const model::Session s = SessionRecord(b.Build(), &info, kNow);
    EXPECT_EQ(s.Type, c.want_type) << c.type;
    EXPECT_EQ(s.MaxLaps, c.want_laps) << c.laps;
  }
  // No matching session: practice, no lap limit.
  SessionYAML info;
  info.SessionInfo.Sessions = {{.SessionNum = 0, .SessionLaps = "9", .SessionType = "Race"}};
  TickBuilder b;
  b.Int("SessionNum", 1);
  const model::Session s = SessionRecord(b.Build(), &info, kNow);
  EXPECT_EQ(s.Type, model::SessionType::kPractice);
  EXPECT_EQ(s.MaxLaps, 0);
}

TEST(SessionRecordTest, ConditionsAndClock) {
  struct Case {
    const char* name;
    TickBuilder tick;
    double want_track, want_rain, want_time, want_max;
  };
  // A nonzero TrackTempCrew overrides TrackTemp, while 0 falls back to it. TrackWetness wins over
  // Precipitation. MaxSessionTime is SessionTime plus SessionTimeRemain (100 + 500 = 600), but it
  // is 0 when no time remains or SessionTime is negative.
  Case cases[] = {
      {"crew temperature 0", TickBuilder().Float("TrackTemp", 28).Float("TrackTempCrew", 0), 28, 0,
       0, 0},
      {"crew temperature 31.5", TickBuilder().Float("TrackTemp", 28).Float("TrackTempCrew", 31.5),
       31.5, 0, 0, 0},
      {"wetness before precipitation",
       TickBuilder().Int("TrackWetness", 3).Float("Precipitation", 0.5), 0, 3, 0, 0},
      {"precipitation", TickBuilder().Float("Precipitation", 0.5), 0, 0.5, 0, 0},
      {"time limit", TickBuilder().Double("SessionTime", 100).Double("SessionTimeRemain", 500), 0,
       0, 100, 600},
      {"no time left", TickBuilder().Double("SessionTime", 100).Double("SessionTimeRemain", 0), 0,
       0, 100, 0},
      {"negative time", TickBuilder().Double("SessionTime", -1).Double("SessionTimeRemain", 50), 0,
       0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is const, so Build must work on a const builder.
    const model::Session s = SessionRecord(c.tick.Build(), nullptr, kNow);
    EXPECT_EQ(s.TrackTemp, c.want_track);
    EXPECT_EQ(s.Raining, c.want_rain);
    EXPECT_EQ(s.SessionTime, c.want_time);
    EXPECT_EQ(s.MaxSessionTime, c.want_max);
  }
}

TEST(SessionRecordTest, TrackIdentity) {
  struct Case {
    const char* display;
    const char* config;
    std::int32_t id;
    const char* want_name;
    const char* want_layout;
    const char* want_id;
  };
  // The display name is used when present, otherwise the short name. "N/A" gives an empty layout
  // and TrackID 0 gives an empty native ID. "7.00 km" becomes a LapDist of 7000 in both cases.
  const Case cases[] = {
      {"Spa", "Grand Prix", 163, "Spa", "Grand Prix", "163"},
      {"", "N/A", 0, "Short", "", ""},
  };
  for (const Case& c : cases) {
    SessionYAML info;
    info.WeekendInfo.TrackDisplayName = c.display;
    info.WeekendInfo.TrackDisplayShortName = "Short";
    info.WeekendInfo.TrackName = "spa";
    info.WeekendInfo.TrackConfigName = c.config;
    info.WeekendInfo.TrackID = c.id;
    info.WeekendInfo.TrackLength.Text = "7.00 km";
    info.WeekendInfo.MaxDrivers = 60;
    const model::Session s = SessionRecord(TickBuilder().Build(), &info, kNow);
    EXPECT_EQ(s.TrackName, c.want_name);
    EXPECT_EQ(s.TrackLayoutName, c.want_layout);
    EXPECT_EQ(s.TrackNativeID, c.want_id);
    EXPECT_EQ(s.LapDist, 7000);
    EXPECT_EQ(s.MaxPlayers, 60);
  }
}

TEST(SessionRecordTest, DriversFromTheListAndThePerCarArrays) {
  SessionYAML info;
  YAMLDriver pace = Driver(0, "Pace Car");
  pace.CarIsPaceCar = 1;
  YAMLDriver spectator = Driver(5, "Watcher");
  spectator.IsSpectator = 1;
  YAMLDriver ann = Driver(1, "Ann Lee");
  ann.UserID = 0x1'0000'0007;  // only the low 32 bits are the ID
  ann.CarNumber = "007";
  ann.CarScreenNameShort = "MX-5";
  ann.CarClassShortName = "MX5";
  YAMLDriver bob = Driver(2, "Bob");
  bob.CarNumberRaw = 12;
  bob.CarScreenName = "Porsche 911 GT3 R";
  YAMLDriver cy = Driver(70, "Cy");  // outside every array
  info.DriverInfo.Drivers = {pace, ann, spectator, bob, cy};

  TickBuilder b;
  b.Add("CarIdxLap", kInt, std::array{0.0, 4.0, 3.0});
  b.Add("CarIdxLapCompleted", kInt, std::array{0.0, 3.0, 3.0});
  b.Add("CarIdxPosition", kInt, std::array{0.0, 2.0, 0.0});
  b.Add("CarIdxOnPitRoad", kBool, std::array{0.0, 0.0, 1.0});
  b.Add("CarIdxBestLapTime", kFloat, std::array{-1.0, 91.5, -1.0});
  b.Add("CarIdxLastLapTime", kFloat, std::array{-1.0, 92.25, 0.0});
  b.Add("CarIdxEstTime", kFloat, std::array{0.0, 40.5, 12.0});
  b.Add("CarIdxF2Time", kFloat, std::array{0.0, 1.5, 0.0});

  const model::Session s = SessionRecord(b.Build(), &info, kNow);
  // The pace car and the spectator are excluded; the other three drivers remain, in list order,
  // including car index 70, which lies outside every per-car array.
  EXPECT_EQ(s.NumPlayers, 3);
  ASSERT_EQ(s.Drivers.size(), 3U);
  const model::Driver& a = s.Drivers[0];
  // Only the low 32 bits of UserID are kept, and the car number text "007" reads as 7.
  EXPECT_EQ(a.ID, 7);
  EXPECT_EQ(a.Name, "Ann Lee");
  EXPECT_EQ(a.VehicleName, "MX-5");
  EXPECT_EQ(a.VehicleClass, "MX5");
  EXPECT_EQ(a.CarNumber, 7U);
  // TotalLaps comes from CarIdxLap (4), not from CarIdxLapCompleted (3). Place comes from
  // CarIdxPosition, TimeLapStarted from CarIdxEstTime and TimeBehindLeader from CarIdxF2Time.
  EXPECT_EQ(a.TotalLaps, 4);
  EXPECT_EQ(a.Place, 2);
  EXPECT_FALSE(a.InPits);
  EXPECT_EQ(a.BestLapTime, 91.5);
  EXPECT_EQ(a.LastLapTime, 92.25);
  EXPECT_EQ(a.TimeLapStarted, 40.5);
  EXPECT_EQ(a.TimeBehindLeader, 1.5);
  EXPECT_EQ(a.Status, model::Status::kRunning);
  EXPECT_EQ(a.CountLap, model::CountLap::kLapAndTime);
  EXPECT_EQ(a.Sector, model::Sector::kNone);
  const model::Driver& bo = s.Drivers[1];
  // Without a short screen name the full one is used, and without number text CarNumberRaw gives
  // 12.
  EXPECT_EQ(bo.VehicleName, "Porsche 911 GT3 R");
  EXPECT_EQ(bo.CarNumber, 12U);
  EXPECT_EQ(bo.Place, 0);
  EXPECT_TRUE(bo.InPits);
  // Lap times of -1 and 0 both become 0, and a position of 0 stays Place 0.
  EXPECT_EQ(bo.BestLapTime, 0);
  EXPECT_EQ(bo.LastLapTime, 0);
  const model::Driver& c = s.Drivers[2];
  // A car index past the array ends gets zero laps; with no number text or raw number set,
  // CarNumber is 0.
  EXPECT_EQ(c.TotalLaps, 0);
  EXPECT_EQ(c.CarNumber, 0U);
}

}  // namespace
}  // namespace stintra::connectors::iracing
