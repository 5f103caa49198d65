/*
 * Tests ServerState by absorbing message sequences and inspecting the snapshots it copies out,
 * then checks the session and telemetry records built from them. The helpers build a race session,
 * a car update, a connection event and a lap with its leaderboard. Take expects a session to exist
 * before it returns the snapshot. The tests cover what survives a session change, how cars appear
 * and disappear, and how lap counts, best laps and last lap times move, including when two cars
 * close laps at once.
 */
#include "connectors/acsp/state.h"

#include <gtest/gtest.h>

#include "connectors/acsp/records.h"

namespace stintra::connectors::acsp {
namespace {

// A fixed wall time, so record timestamps can be compared exactly.
const base::WallTime kNow{std::chrono::seconds(1709316309)};

NewSession Race() {
  NewSession s;
  s.ProtocolVersion = 4;
  s.CurrentSessionIndex = 2;
  s.SessionCount = 3;
  s.ServerName = "Club";
  s.Track = "monza";
  s.TrackConfig = "gp";
  s.SessionType = 3;
  s.Laps = 12;
  s.AmbientTemp = 21;
  s.RoadTemp = 30;
  s.WeatherGraphics = "3_clear";
  return s;
}

// Only the x velocity is set, which is why the records tests expect {4, 0, 0}.
CarUpdate Update(std::uint8_t car) {
  return CarUpdate{
      .CarID = car, .PosX = 1, .PosY = 2, .PosZ = 3, .VelX = 4, .Gear = 3, .EngineRPM = 7000};
}

ConnectionEvent Connection(std::uint8_t car, bool closed = false) {
  return ConnectionEvent{"Ann", "7656", car, "ks_mx5", "red", closed};
}

// Car `car` completed a lap of `ms`; the server's leaderboard after it.
LapCompleted Lap(std::uint8_t car, std::uint32_t ms,
                 std::initializer_list<LeaderboardEntry> entries) {
  LapCompleted l;
  l.CarID = car;
  l.LaptimeMS = ms;
  l.Leaderboard = entries;
  return l;
}

// Marks the test failed rather than stopping it when no session has been absorbed; the snapshot is
// then left empty.
ServerSnapshot Take(const ServerState& state) {
  ServerSnapshot s;
  EXPECT_TRUE(state.Snapshot(s));
  return s;
}

TEST(ServerStateTest, NothingBeforeTheFirstSession) {
  ServerState state;
  // Absorb stores both messages although no session exists yet, but Snapshot still reports
  // nothing.
  state.Absorb(Update(1));
  state.Absorb(Connection(1));
  ServerSnapshot s;
  EXPECT_FALSE(state.Snapshot(s));
  state.Absorb(SessionInfo{Race()});
  EXPECT_TRUE(state.Snapshot(s));
  EXPECT_TRUE(s.Updates[1]);  // what came before the session is kept
}

TEST(ServerStateTest, ANewSessionForgetsEveryCarASessionInfoDoesNot) {
  ServerState state;
  state.Absorb(Race());
  state.Absorb(Connection(1));
  state.Absorb(Update(1));
  state.Absorb(Lap(1, 91000, {{1, 91000, 5, false}}));
  NewSession next = Race();
  next.Track = "spa";
  // SessionInfo replaces only the session, so every per-car array keeps its data.
  state.Absorb(SessionInfo{next});
  ServerSnapshot s = Take(state);
  EXPECT_EQ(s.Session->Track, "spa");
  EXPECT_TRUE(s.Cars[1] && s.Updates[1] && s.BestLaps[1] && s.TotalLaps[1] && s.LastLaps[1]);
  // A NewSession resets the whole snapshot before storing the session.
  state.Absorb(next);
  s = Take(state);
  EXPECT_FALSE(s.Cars[1] || s.Updates[1] || s.BestLaps[1] || s.TotalLaps[1] || s.LastLaps[1]);
}

TEST(ServerStateTest, CarsComeAndGo) {
  struct Step {
    Message message;
    bool want_car, want_update;
  };
  // Each step checks car 4's information and update after the message. A closed connection or a
  // disconnected CarInfo clears both, an update fills only its own slot, and the end of a session
  // and a chat change nothing.
  const Step steps[] = {
      {Connection(4), true, false},
      {Update(4), true, true},
      {Connection(4, /*closed=*/true), false, false},
      {Update(4), false, true},  // an update alone makes no driver
      {CarInfo{4, true, "ks_mx5", "red", "Ann", "Team", "7656"}, true, true},
      {CarInfo{4, false, "", "", "", "", ""}, false, false},
      {EndSession{"results.json"}, false, false},
      {Chat{4, "gg"}, false, false},
  };
  ServerState state;
  state.Absorb(Race());
  for (const Step& step : steps) {
    state.Absorb(step.message);
    const ServerSnapshot s = Take(state);
    EXPECT_EQ(s.Cars[4] != nullptr, step.want_car) << step.message.index();
    EXPECT_EQ(s.Updates[4].has_value(), step.want_update) << step.message.index();
  }
}

TEST(ServerStateTest, LeaderboardKeepsTheBestLapAndTheLatestLapCount) {
  ServerState state;
  state.Absorb(Race());
  state.Absorb(Lap(3, 91000, {{3, 91000, 5, false}}));
  state.Absorb(Lap(3, 92000, {{3, 92000, 6, false}}));
  ServerSnapshot s = Take(state);
  EXPECT_EQ(s.BestLaps[3], 91000U);
  EXPECT_EQ(s.TotalLaps[3], 6);
  // A best lap of 0 counts as no lap, so car 3 keeps 91000 and car 5 gets none. Car 5 had no count
  // yet, so it takes the leaderboard's 1.
  state.Absorb(Lap(3, 93000, {{3, 0, 7, false}, {5, 0, 1, false}}));
  s = Take(state);
  EXPECT_EQ(s.BestLaps[3], 91000U);  // 0 is no lap
  EXPECT_EQ(s.TotalLaps[3], 7);
  EXPECT_FALSE(s.BestLaps[5]);
  EXPECT_EQ(s.TotalLaps[5], 1);  // a car not counted yet takes the leaderboard's count
  // A smaller time replaces the best.
  state.Absorb(Lap(3, 90500, {{3, 90500, 8, true}}));
  EXPECT_EQ(Take(state).BestLaps[3], 90500U);
}

// Each completed lap moves its car's count and last lap time together, once, whatever the
// leaderboards of other cars' laps say in between.
TEST(ServerStateTest, ALapCountsWithItsOwnTime) {
  struct Step {
    LapCompleted lap;
    std::uint16_t wantLaps3, wantLaps5;
    std::uint32_t wantLast3, wantLast5;
  };
  // Trace: step 1's entry for car 5 sets its count to 0, so step 2's entry of 1 is ignored. Only
  // car 5's own lap in step 3 sets 1 together with its time. Step 4 has no entry for car 5 and
  // adds one, giving 2.
  const Step steps[] = {
      {Lap(3, 91000, {{3, 91000, 1, false}, {5, 0, 0, false}}), 1, 0, 91000, 0},
      // Car 5 closes a lap at the same moment: car 3's next leaderboard counts it first.
      {Lap(3, 92000, {{3, 91000, 2, false}, {5, 95000, 1, false}}), 2, 0, 92000, 0},
      {Lap(5, 95000, {{3, 91000, 2, false}, {5, 95000, 1, false}}), 2, 1, 92000, 95000},
      // A message without a leaderboard entry of its own car still counts its lap.
      {Lap(5, 94000, {}), 2, 2, 92000, 94000},
  };
  ServerState state;
  state.Absorb(Race());
  for (const Step& step : steps) {
    state.Absorb(step.lap);
    const ServerSnapshot s = Take(state);
    EXPECT_EQ(s.TotalLaps[3].value_or(0), step.wantLaps3);
    EXPECT_EQ(s.TotalLaps[5].value_or(0), step.wantLaps5);
    EXPECT_EQ(s.LastLaps[3].value_or(0), step.wantLast3);
    EXPECT_EQ(s.LastLaps[5].value_or(0), step.wantLast5);
  }
}

TEST(RecordsTest, SessionFromTheServersState) {
  ServerState state;
  state.Absorb(Race());
  state.Absorb(CarInfo{7, true, "ks_mx5", "red", "Ann Lee", "Team", "7656"});
  state.Absorb(Connection(2));
  state.Absorb(Update(7));
  state.Absorb(Lap(7, 93250, {{7, 91500, 4, false}}));
  // Car 2 has only a connection, while car 7 has full information, an update and a lap whose
  // leaderboard gives count 4, best 91500 and last 93250.
  const model::Session s = SessionRecord(Take(state), "ac_dedicated:club", kNow);
  EXPECT_EQ(s.Time, kNow);
  EXPECT_EQ(s.SourceID, "ac_dedicated:club");
  EXPECT_EQ(s.ServerName, "ac:Club");
  EXPECT_EQ(s.GameType, "ac_dedicated");
  EXPECT_EQ(s.Connector, "ac_dedicated");
  EXPECT_EQ(s.Type, model::SessionType::kRace);
  EXPECT_EQ(s.TrackName, "monza");
  EXPECT_EQ(s.TrackLayoutName, "gp");
  EXPECT_EQ(s.MaxLaps, 12);
  EXPECT_EQ(s.AmbientTemp, 21);
  EXPECT_EQ(s.TrackTemp, 30);
  EXPECT_EQ(s.NumPlayers, 2);
  // SessionRecord sets neither the server address nor the session time, so both keep their
  // defaults.
  EXPECT_TRUE(s.ServerIP.empty());
  EXPECT_EQ(s.SessionTime, 0);
  ASSERT_EQ(s.Drivers.size(), 2U);
  const model::Driver& bare = s.Drivers[0];  // car 2: connected, nothing else known
  EXPECT_EQ(bare.ID, 2);
  EXPECT_EQ(bare.TotalLaps, 0);
  EXPECT_EQ(bare.BestLapTime, 0);
  EXPECT_EQ(bare.Pos, model::Vector{});
  const model::Driver& ann = s.Drivers[1];
  EXPECT_EQ(ann.ID, 7);
  EXPECT_EQ(ann.Name, "Ann Lee");
  EXPECT_EQ(ann.VehicleName, "ks_mx5");
  EXPECT_EQ(ann.TotalLaps, 4);
  // Milliseconds to seconds: 91500 gives 91.5 and 93250 gives 93.25.
  EXPECT_DOUBLE_EQ(ann.BestLapTime, 91.5);
  EXPECT_DOUBLE_EQ(ann.LastLapTime, 93.25);
  EXPECT_EQ(ann.Pos, (model::Vector{1, 2, 3}));
  EXPECT_EQ(ann.LocalVel, (model::Vector{4, 0, 0}));
  EXPECT_EQ(ann.Status, model::Status::kRunning);
  EXPECT_EQ(ann.CountLap, model::CountLap::kLapAndTime);
  ASSERT_NE(s.ACDedicated(), nullptr);
  EXPECT_EQ(*s.ACDedicated(), (model::ACDedicatedMeta{.ServerName = "Club",
                                                      .ServerVersion = 0,
                                                      .ProtocolVersion = 4,
                                                      .TrackName = "monza",
                                                      .TrackConfig = "gp",
                                                      .SessionIndex = 2,
                                                      .SessionCount = 3,
                                                      .AmbientTemp = 21,
                                                      .RoadTemp = 30,
                                                      .WeatherGraphics = "3_clear"}));
}

TEST(RecordsTest, SessionTypes) {
  struct Case {
    std::uint8_t wire;
    model::SessionType want;
  };
  // Only 2 and 3 map to other types; 0, 1 and 9 all give practice.
  for (const Case& c :
       {Case{1, model::SessionType::kPractice}, Case{2, model::SessionType::kQualifying1},
        Case{3, model::SessionType::kRace}, Case{0, model::SessionType::kPractice},
        Case{9, model::SessionType::kPractice}}) {
    ServerState state;
    NewSession session = Race();
    session.SessionType = c.wire;
    state.Absorb(session);
    EXPECT_EQ(SessionRecord(Take(state), "s", kNow).Type, c.want) << int{c.wire};
  }
}

TEST(RecordsTest, OneSamplePerCarWithPositionData) {
  ServerState state;
  state.Absorb(Race());
  state.Absorb(Connection(1));  // no update: no sample
  state.Absorb(Connection(5));
  state.Absorb(Update(5));
  state.Absorb(Update(9));  // no car information: no vehicle name
  TelemetryBatch batch;
  TelemetryRecords(Take(state), "ac_dedicated", kNow, batch);
  // Car 1 has no update and gives nothing; cars 5 and 9 give one sample each, in slot order.
  ASSERT_EQ(batch.size(), 2U);
  const model::Telemetry& t = batch[0];
  EXPECT_EQ(t.Time, kNow);
  EXPECT_EQ(t.SourceID, "ac_dedicated");
  EXPECT_EQ(t.DriverID, 5U);
  EXPECT_EQ(t.VehicleName, "ks_mx5");
  EXPECT_EQ(t.Position, (model::Vector{1, 2, 3}));
  EXPECT_EQ(t.LocalVelocity, (model::Vector{4, 0, 0}));
  EXPECT_EQ(t.Gear, 3);
  EXPECT_EQ(t.EngineRPM, 7000);
  // TelemetryRecords sets neither the sector nor the motion flag, so both keep their defaults.
  EXPECT_EQ(t.CurrentSector, 0);
  EXPECT_FALSE(t.MotionOnly);
  EXPECT_EQ(batch[1].DriverID, 9U);
  EXPECT_EQ(batch[1].VehicleName, "");
}

}  // namespace
}  // namespace stintra::connectors::acsp
