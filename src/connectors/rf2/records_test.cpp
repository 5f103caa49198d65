#include "connectors/rf2/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace stintra::connectors::rf2 {
namespace {

template <std::size_t N>
void SetText(std::array<char, N>& field, std::string_view text) {
  field.fill('\0');
  std::memcpy(field.data(), text.data(), text.size());
}

TickInfo Tick(std::span<const std::int32_t> pits = {}) {
  TickInfo t;
  t.source_id = "rf2:4242";
  t.pit_ids = pits;
  return t;
}

TEST(RF2RecordsTest, SourceIdFollowsTheProcessId) {
  EXPECT_EQ(SourceIDFor("4242"), "rf2:4242");
  EXPECT_EQ(SourceIDFor(""), "rf2");
}

TEST(RF2RecordsTest, TelemetryConventions) {
  RF2VehicleTelemetry v;
  v.ID = -1;
  v.Pos = {1, 2, 3};
  v.LocalVel = {4, 5, 6};
  v.LastImpactPos = {7, 8, 9};
  SetText(v.VehicleName, "GT3");
  v.VehicleName[10] = 'x';  // bytes after an inner zero stay
  v.Wheels[0].Temperature = {300, 0, std::nan("")};
  v.Wheels[0].TireCarcassTemperature = 273.15;
  v.Wheels[0].BrakeTemp = 500;
  const std::int32_t pits[] = {-1};
  model::Telemetry t;
  ToTelemetry(v, Tick(pits), t);
  EXPECT_EQ(t.DriverID, 0xFFFFFFFFU);
  EXPECT_EQ(t.SourceID, "rf2:4242");
  EXPECT_EQ(t.Position, (model::Vector{1, 2, -3}));
  EXPECT_EQ(t.LocalVelocity, (model::Vector{4, 5, 6}));
  EXPECT_EQ(t.LastImpactPos, (model::Vector{7, 8, -9}));
  EXPECT_EQ(t.VehicleName, std::string("GT3\0\0\0\0\0\0\0x", 11));
  EXPECT_NEAR(t.Wheels[0].Temperature[0], 26.85, 1e-9);
  EXPECT_EQ(t.Wheels[0].Temperature[1], 0);
  EXPECT_TRUE(std::isnan(t.Wheels[0].Temperature[2]));
  EXPECT_NEAR(t.Wheels[0].TireCarcassTemperature, 0, 1e-12);
  EXPECT_EQ(t.Wheels[0].BrakeTemp, 500);  // not converted
  EXPECT_TRUE(t.InPitLane);
  EXPECT_FALSE(t.MotionOnly);
}

TEST(RF2RecordsTest, CurrentSectorDropsTheFlagBit) {
  const std::pair<std::uint32_t, std::int32_t> cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {0x80000002U, 2}, {0x80000003U, 0}, {5, 0}};
  for (const auto& [raw, sector] : cases) {
    RF2VehicleTelemetry v;
    v.CurrentSector = static_cast<std::int32_t>(raw);
    model::Telemetry t;
    ToTelemetry(v, Tick(), t);
    EXPECT_EQ(t.CurrentSector, sector) << std::hex << raw;
  }
}

TEST(RF2RecordsTest, OrientationNegatesTheYaw) {
  const model::Euler e{0.3, 0.2, -0.1};
  const auto rows = e.ToBasis();
  RF2VehicleTelemetry v;
  for (std::size_t k = 0; k < 3; ++k) {
    v.Ori[k] = {rows[k].X, rows[k].Y, rows[k].Z};
  }
  model::Telemetry t;
  ToTelemetry(v, Tick(), t);
  EXPECT_NEAR(t.Euler.Yaw, -0.3, 1e-12);
  EXPECT_NEAR(t.Euler.Pitch, 0.2, 1e-12);
  EXPECT_NEAR(t.Euler.Roll, -0.1, 1e-12);
}

TEST(RF2RecordsTest, PhaseAndModeFromScoring) {
  struct Case {
    std::uint8_t game_phase;
    std::int8_t yellow;
    model::SessionPhase phase;
  };
  const Case cases[] = {
      {5, 0, model::SessionPhase::kGreen},
      {6, 0, model::SessionPhase::kFullCourseYellow},
      {6, 3, model::SessionPhase::kFullCourseYellow},
      {4, 0, model::SessionPhase::kFormation},
      {3, 2, model::SessionPhase::kFormation},
      {5, 1, model::SessionPhase::kYellowProcedure},
      {5, 4, model::SessionPhase::kYellowProcedure},
      {5, 5, model::SessionPhase::kGreen},
  };
  for (const Case& c : cases) {
    RF2ScoringInfo info;
    info.GamePhase = c.game_phase;
    info.YellowFlagState = c.yellow;
    EXPECT_EQ(PhaseFromScoring(info), c.phase) << int{c.game_phase} << "/" << int{c.yellow};
  }
  for (const auto& [mode, detected] : {std::pair<int, Mode>{0, 1}, {1, 2}, {2, 1}, {3, 2}}) {
    RF2ScoringInfo info;
    info.GameMode = static_cast<std::uint8_t>(mode);
    EXPECT_EQ(DetectedModeFromScoring(info), detected) << mode;
  }
}

TEST(RF2RecordsTest, DetailProfileFollowsTheDetectedMode) {
  RF2VehicleTelemetry v;
  model::Telemetry t;
  TickInfo tick = Tick();
  tick.detected_mode = kModeDedicated;
  ToTelemetry(v, tick, t);
  EXPECT_EQ(t.DetailProfile, model::TelemetryDetailProfile::kReduced);
  tick.detected_mode = kModeClient;
  ToTelemetry(v, tick, t);
  EXPECT_EQ(t.DetailProfile, model::TelemetryDetailProfile::kFull);
}

TEST(RF2RecordsTest, DedicatedTelemetryIsMotionOnly) {
  RF2VehicleScoring s;
  s.ID = 9;
  s.Pos = {1, 2, 3};
  s.TotalLaps = 4;
  s.LapStartET = 100;
  s.TimeIntoLap = 12.5;
  SetText(s.VehicleName, "LMP2");
  const std::pair<std::int8_t, std::int32_t> sectors[] = {{1, 0}, {2, 1}, {0, 2}, {3, 0}, {-1, 0}};
  for (const auto& [scoring_sector, sector] : sectors) {
    s.Sector = scoring_sector;
    model::Telemetry t;
    t.Gear = 3;  // overwritten
    ToDedicatedTelemetry(s, Tick(), t);
    EXPECT_EQ(t.CurrentSector, sector);
    EXPECT_TRUE(t.MotionOnly);
    EXPECT_EQ(t.Gear, 0);
    EXPECT_EQ(t.DriverID, 9U);
    EXPECT_EQ(t.VehicleName, "LMP2");
    EXPECT_EQ(t.Position, (model::Vector{1, 2, -3}));
    EXPECT_EQ(t.LapNumber, 4);
    EXPECT_EQ(t.ElapsedTime, 112.5);
    EXPECT_EQ(t.DetailProfile, model::TelemetryDetailProfile::kFull);
  }
}

TEST(RF2RecordsTest, SessionTypeTable) {
  const std::pair<int, model::SessionType> cases[] = {
      {5, model::SessionType::kQualifying1}, {6, model::SessionType::kQualifying2},
      {7, model::SessionType::kQualifying3}, {1, model::SessionType::kPractice},
      {4, model::SessionType::kPractice},    {0, model::SessionType::kRace},
      {8, model::SessionType::kRace},        {10, model::SessionType::kRace},
      {-2, model::SessionType::kRace}};
  for (const auto& [session, type] : cases) {
    EXPECT_EQ(SessionTypeFromScoring(session), type) << session;
  }
}

TEST(RF2RecordsTest, ServerNameAndGameType) {
  struct Case {
    std::uint8_t mode;
    std::string_view server, player, name, game_type;
  };
  const Case cases[] = {
      {0, "Race Night", "Ann", "sp:Ann", "rf2_client"},
      {2, "Race Night", "Ann", "Race Night", "rf2_client"},
      {2, "", "", "sp:local", "rf2_client"},
      {1, "Race Night", "", "Race Night", "rf2_dedicated"},
      {3, "", "Bo", "sp:Bo", "rf2_dedicated"},
  };
  for (const Case& c : cases) {
    auto scoring = std::make_unique<RF2Scoring>();
    scoring->ScoringInfo.GameMode = c.mode;
    SetText(scoring->ScoringInfo.ServerName, c.server);
    SetText(scoring->ScoringInfo.PlayerName, c.player);
    const model::Session s = BuildSession(*scoring, {}, nullptr, {}, "rf2");
    EXPECT_EQ(s.ServerName, c.name);
    EXPECT_EQ(s.GameType, c.game_type);
    ASSERT_NE(s.RF2(), nullptr);
    EXPECT_EQ(s.RF2()->IsMultiplayer, c.mode != 0);
  }
}

TEST(RF2RecordsTest, TheGameNamesSessionsWithoutAServerAfterThePlayer) {
  struct Case {
    std::uint8_t mode;
    std::string_view server, player, name;
  };
  const Case cases[] = {
      {0, "", "Ann", "rf2:client:Ann"},
      // Offline, a server name left from an earlier online session is not this session's.
      {0, "Race Night", "Ann", "rf2:client:Ann"},
      {0, "", "", "rf2:client:local"},
      {2, "Race Night", "Ann", "Race Night"},
      {2, "", "Ann", "rf2:client:Ann"},
      {3, "Host Night", "Bo", "Host Night"},
  };
  for (const Case& c : cases) {
    auto scoring = std::make_unique<RF2Scoring>();
    scoring->ScoringInfo.GameMode = c.mode;
    SetText(scoring->ScoringInfo.ServerName, c.server);
    SetText(scoring->ScoringInfo.PlayerName, c.player);
    EXPECT_EQ(SessionServerName(scoring->ScoringInfo, true), c.name) << c.server << "/" << c.player;
    const model::Session s = BuildSession(*scoring, {}, nullptr, {}, "rf2:9", true);
    EXPECT_EQ(s.ServerName, c.name);
    ASSERT_NE(s.RF2(), nullptr);
    EXPECT_EQ(s.RF2()->PlayerName, c.player);
  }
}

TEST(RF2RecordsTest, SessionFields) {
  auto scoring = std::make_unique<RF2Scoring>();
  RF2ScoringInfo& info = scoring->ScoringInfo;
  info.ServerPublicIP = 0xC0A80001;
  info.EndET = -1;
  info.NumVehicles = 200;
  info.Session = 6;
  RF2Extended extended;
  SetText(extended.Version, "3.7.15.1");
  SetText(extended.StatusMessage, "Pits open");
  extended.SessionStarted = 1;
  extended.CurrentPitSpeedLimit = 22.2F;
  scoring->Vehicles[0].Sector = 0;
  scoring->Vehicles[0].FinishStatus = 3;
  scoring->Vehicles[0].CountLapFlag = 1;
  scoring->Vehicles[1].FinishStatus = 7;
  scoring->Vehicles[1].CountLapFlag = 9;
  SetText(scoring->Vehicles[1].DriverName, "Ann");
  scoring->Vehicles[1].DriverName[8] = 'x';  // cut at the first zero
  const model::Session s = BuildSession(*scoring, extended, nullptr, {}, "rf2");
  EXPECT_EQ(s.ServerIP,
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1}));
  EXPECT_EQ(s.MaxSessionTime, 0);
  EXPECT_EQ(s.Type, model::SessionType::kQualifying2);
  EXPECT_EQ(s.NumPlayers, 200);
  ASSERT_EQ(s.Drivers.size(), 128U);
  EXPECT_EQ(s.Drivers[0].Sector, model::Sector::kSector3);
  EXPECT_EQ(s.Drivers[0].Status, model::Status::kDisqualified);
  EXPECT_EQ(s.Drivers[0].CountLap, model::CountLap::kLapOnly);
  EXPECT_EQ(s.Drivers[1].Status, model::Status::kNotSet);
  EXPECT_EQ(s.Drivers[1].CountLap, model::CountLap::kNone);
  EXPECT_EQ(s.Drivers[1].Name, "Ann");
  EXPECT_EQ(s.Connector, "rf2");
  ASSERT_NE(s.RF2(), nullptr);
  EXPECT_EQ(s.RF2()->PluginVersion, "3.7.15.1");
  EXPECT_EQ(s.RF2()->StatusMessage, "Pits open");
  EXPECT_TRUE(s.RF2()->SessionStarted);
  EXPECT_FALSE(s.RF2()->DMAEnabled);
  EXPECT_EQ(s.RF2()->PitSpeedLimit, 22.2F);

  info.NumVehicles = 0;
  EXPECT_TRUE(BuildSession(*scoring, extended, nullptr, {}, "rf2").Drivers.empty());
  info.NumVehicles = -5;
  EXPECT_TRUE(BuildSession(*scoring, extended, nullptr, {}, "rf2").Drivers.empty());
}

TEST(RF2RecordsTest, WeatherWidensThePathWetness) {
  RF2ScoringInfo info;
  info.MaxPathWetness = 0.2;
  RF2Weather weather;
  weather.Raining = {0, 0.5, 0.1, -1, 0, 0, 0, 0, 0};
  weather.Cloudiness = 0.7;
  weather.WindMaxSpeed = 4;
  WeatherReading w = ReadWeather(info, &weather);
  EXPECT_EQ(w.MinPathWetness, 0.1);
  EXPECT_EQ(w.MaxPathWetness, 0.5);
  EXPECT_EQ(w.Cloudiness, 0.7);
  EXPECT_EQ(w.WindMaxSpeed, 4);
  info.MinPathWetness = 0.05;
  EXPECT_EQ(ReadWeather(info, &weather).MinPathWetness, 0.05);
  w = ReadWeather(info, nullptr);
  EXPECT_EQ(w.Cloudiness, 0);
  EXPECT_EQ(w.MinPathWetness, 0.05);
  EXPECT_EQ(w.MaxPathWetness, 0.2);
}

}  // namespace
}  // namespace stintra::connectors::rf2
