#include "connectors/rf2/rf2_connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "base/log.h"
#include "connectors/testing/loop_harness.h"
#include "simfeed/rf2_publisher.h"
#include "simfeed/shm_view_for_test.h"
#include "simfeed/shm_writer.h"

namespace stintra::connectors::rf2 {
namespace {

using namespace std::chrono_literals;
using connectors::testing::CountTornBatches;
using connectors::testing::Eventually;
using connectors::testing::MappingsOf;
using connectors::testing::Receive;
using connectors::testing::Threads;
using connectors::testing::Tick;
using simfeed::CarSample;
using simfeed::CarTiming;
using simfeed::Rf2Options;
using simfeed::Rf2Publisher;
using GameMode = simfeed::rf2::GameMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The emulator publishing a race under a name suffix of this test's own.
struct Feed {
  explicit Feed(std::string_view test, Rf2Options rf2 = {}, int cars = 6) {
    simfeed::FeedOptions options;
    options.race.cars = cars;
    options.race.seed = 7;
    options.time_scale = 20;
    options.clock = &clock;
    options.name_suffix = simfeed::testing::UniqueSuffix(test);
    suffix = *options.name_suffix;
    auto created = Rf2Publisher::Create(options, std::move(rf2));
    EXPECT_TRUE(created) << created.error().Message();
    publisher = std::move(*created);
  }
  // Moves the race on by `steps` telemetry periods, then writes every buffer at that moment.
  void Run(int steps) {
    for (int i = 0; i < steps; ++i) {
      publisher->Step(20ms);
    }
    publisher->WriteFrame();
  }

  base::ManualClock clock;
  std::string suffix;
  std::unique_ptr<Rf2Publisher> publisher;
};

// rF2's local frame: x left, y up, z back.
model::Vector Local(const CarSample& s, const simfeed::Vec3d& w) {
  auto dot = [](const simfeed::Vec3d& a, const simfeed::Vec3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
  };
  return {dot(w, s.left), dot(w, s.up), -dot(w, s.forward)};
}

model::Euler ExpectedEuler(const CarSample& s) {
  model::Euler e = model::EulerFromBasis({model::Vector{s.left.x, s.up.x, -s.forward.x},
                                          model::Vector{s.left.y, s.up.y, -s.forward.y},
                                          model::Vector{s.left.z, s.up.z, -s.forward.z}});
  e.Yaw = -e.Yaw;
  return e;
}

struct Truth {
  const CarSample& s;
  const CarTiming& t;
  const simfeed::Entrant& e;
};

struct Field {
  const char* name;
  std::function<double(const model::Telemetry&)> got;
  std::function<double(const Truth&)> want;
};

const std::vector<Field>& TelemetryFields() {
  using T = model::Telemetry;
  static const std::vector<Field> fields = {
      {"DriverID", [](const T& r) { return r.DriverID; }, [](const Truth& x) { return x.e.id; }},
      {"Position.X", [](const T& r) { return r.Position.X; },
       [](const Truth& x) { return x.s.pos.x; }},
      {"Position.Y", [](const T& r) { return r.Position.Y; },
       [](const Truth& x) { return x.s.pos.y; }},
      {"Position.Z", [](const T& r) { return r.Position.Z; },
       [](const Truth& x) { return -x.s.pos.z; }},
      {"LocalVelocity.Z", [](const T& r) { return r.LocalVelocity.Z; },
       [](const Truth& x) { return Local(x.s, x.s.velocity).Z; }},
      {"LocalVelocity.X", [](const T& r) { return r.LocalVelocity.X; },
       [](const Truth& x) { return Local(x.s, x.s.velocity).X; }},
      {"LocalAcceleration.X", [](const T& r) { return r.LocalAcceleration.X; },
       [](const Truth& x) { return x.s.lat_accel; }},
      {"LocalAcceleration.Z", [](const T& r) { return r.LocalAcceleration.Z; },
       [](const Truth& x) { return -x.s.long_accel; }},
      {"LocalRotation.Y", [](const T& r) { return r.LocalRotation.Y; },
       [](const Truth& x) { return x.s.yaw_rate; }},
      {"Euler.Yaw", [](const T& r) { return r.Euler.Yaw; },
       [](const Truth& x) { return ExpectedEuler(x.s).Yaw; }},
      {"Euler.Pitch", [](const T& r) { return r.Euler.Pitch; },
       [](const Truth& x) { return ExpectedEuler(x.s).Pitch; }},
      {"Euler.Roll", [](const T& r) { return r.Euler.Roll; },
       [](const Truth& x) { return ExpectedEuler(x.s).Roll; }},
      {"Throttle", [](const T& r) { return r.Throttle; },
       [](const Truth& x) { return x.s.throttle; }},
      {"Brake", [](const T& r) { return r.Brake; }, [](const Truth& x) { return x.s.brake; }},
      {"Steering", [](const T& r) { return r.Steering; },
       [](const Truth& x) { return x.s.steering; }},
      {"Clutch", [](const T& r) { return r.Clutch; }, [](const Truth& x) { return x.s.clutch; }},
      {"UnfilteredThrottle", [](const T& r) { return r.UnfilteredThrottle; },
       [](const Truth& x) { return x.s.throttle; }},
      {"UnfilteredSteering", [](const T& r) { return r.UnfilteredSteering; },
       [](const Truth& x) { return x.s.steering; }},
      {"Gear", [](const T& r) { return r.Gear; }, [](const Truth& x) { return x.s.gear; }},
      {"EngineRPM", [](const T& r) { return r.EngineRPM; }, [](const Truth& x) { return x.s.rpm; }},
      {"EngineMaxRPM", [](const T& r) { return r.EngineMaxRPM; },
       [](const Truth& x) { return x.s.max_rpm; }},
      {"EngineTorque", [](const T& r) { return r.EngineTorque; },
       [](const Truth& x) { return x.s.engine_torque; }},
      {"MaxGears", [](const T& r) { return r.MaxGears; },
       [](const Truth& x) { return x.s.max_gears; }},
      {"Fuel", [](const T& r) { return r.Fuel; }, [](const Truth& x) { return x.s.fuel; }},
      {"FuelCapacity", [](const T& r) { return r.FuelCapacity; },
       [](const Truth& x) { return x.s.fuel_capacity; }},
      {"RearBrakeBias", [](const T& r) { return r.RearBrakeBias; },
       [](const Truth& x) { return 1.0 - x.s.brake_bias; }},
      {"BatteryChargeFraction", [](const T& r) { return r.BatteryChargeFraction; },
       [](const Truth& x) { return x.s.battery; }},
      {"SpeedLimiter", [](const T& r) { return r.SpeedLimiter; },
       [](const Truth& x) { return x.s.pit_limiter; }},
      {"LapNumber", [](const T& r) { return r.LapNumber; },
       [](const Truth& x) { return x.s.laps_completed; }},
      {"ElapsedTime", [](const T& r) { return r.ElapsedTime; },
       [](const Truth& x) { return x.s.time; }},
      {"DeltaTime", [](const T& r) { return r.DeltaTime; }, [](const Truth&) { return 0.02 * 20; }},
      {"CurrentSector", [](const T& r) { return r.CurrentSector; },
       [](const Truth& x) { return x.s.sector; }},
      {"InPitLane", [](const T& r) { return r.InPitLane; },
       [](const Truth& x) { return x.t.in_pit_lane; }},
      {"FrontTireCompoundIndex", [](const T& r) { return r.FrontTireCompoundIndex; },
       [](const Truth&) { return 1; }},
      {"RearFlapLegalStatus", [](const T& r) { return r.RearFlapLegalStatus; },
       [](const Truth&) { return 2; }},
  };
  return fields;
}

struct WheelField {
  const char* name;
  std::function<double(const model::WheelTelemetry&)> got;
  std::function<double(const simfeed::WheelSample&)> want;
};

// Fields a server's reduced telemetry also carries.
const std::vector<WheelField>& WheelFields() {
  using W = model::WheelTelemetry;
  using S = simfeed::WheelSample;
  static const std::vector<WheelField> fields = {
      {"SuspensionDeflection", [](const W& w) { return w.SuspensionDeflection; },
       [](const S& s) { return s.suspension_deflection; }},
      {"RideHeight", [](const W& w) { return w.RideHeight; },
       [](const S& s) { return s.ride_height; }},
      {"SuspForce", [](const W& w) { return w.SuspForce; },
       [](const S& s) { return s.suspension_force; }},
      {"BrakeTemp", [](const W& w) { return w.BrakeTemp; },
       [](const S& s) { return s.brake_temp_c; }},
      {"BrakePressure", [](const W& w) { return w.BrakePressure; },
       [](const S& s) { return s.brake_pressure; }},
      {"Rotation", [](const W& w) { return w.Rotation; }, [](const S& s) { return s.rotation; }},
      {"Wear", [](const W& w) { return w.Wear; }, [](const S& s) { return s.tread; }},
  };
  return fields;
}

// Fields only a client's full telemetry carries.
const std::vector<WheelField>& FullWheelFields() {
  using W = model::WheelTelemetry;
  using S = simfeed::WheelSample;
  static const std::vector<WheelField> fields = {
      {"Camber", [](const W& w) { return w.Camber; }, [](const S& s) { return s.camber_rad; }},
      {"LateralForce", [](const W& w) { return w.LateralForce; },
       [](const S& s) { return s.lateral_force; }},
      {"TireLoad", [](const W& w) { return w.TireLoad; }, [](const S& s) { return s.load; }},
      {"GripFract", [](const W& w) { return w.GripFract; }, [](const S& s) { return s.grip; }},
      {"Pressure", [](const W& w) { return w.Pressure; },
       [](const S& s) { return s.pressure_kpa; }},
      {"Temperature[0]", [](const W& w) { return w.Temperature[0]; },
       [](const S& s) { return s.tyre_temp_c[0]; }},
      {"Temperature[1]", [](const W& w) { return w.Temperature[1]; },
       [](const S& s) { return s.tyre_temp_c[1]; }},
      {"Temperature[2]", [](const W& w) { return w.Temperature[2]; },
       [](const S& s) { return s.tyre_temp_c[2]; }},
      {"TireCarcassTemperature", [](const W& w) { return w.TireCarcassTemperature; },
       [](const S& s) { return s.carcass_temp_c; }},
  };
  return fields;
}

TEST(RF2ConnectorTest, TelemetryMatchesTheRace) {
  struct Case {
    GameMode mode;
    model::TelemetryDetailProfile profile;
  };
  for (const Case& c : {Case{GameMode::kSinglePlayer, model::TelemetryDetailProfile::kFull},
                        Case{GameMode::kServer, model::TelemetryDetailProfile::kReduced}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Feed feed("telemetry" + std::to_string(static_cast<int>(c.mode)), {.game_mode = c.mode});
    feed.Run(1500);  // 30 s of feed time: the race is on
    base::ManualClock clock;
    RF2Connector connector(feed.suffix, clock);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto stream = connector.ListenTelemetry(ctx);
    ASSERT_TRUE(stream) << stream.error().Message();
    Tick(clock, 1, 20ms);
    auto batch = Receive(**stream);
    ASSERT_TRUE(batch);

    const simfeed::RaceSnapshot truth = feed.publisher->Truth();
    const auto& entrants = feed.publisher->Model().Entrants();
    ASSERT_EQ(batch->size(), 6U);
    for (std::size_t i = 0; i < batch->size(); ++i) {
      const model::Telemetry& r = (*batch)[i];
      const Truth x{truth.cars[i], truth.timing[i], entrants[i]};
      SCOPED_TRACE("car " + std::to_string(i));
      for (const Field& f : TelemetryFields()) {
        EXPECT_NEAR(f.got(r), f.want(x), 1e-9) << f.name;
      }
      for (std::size_t w = 0; w < 4; ++w) {
        for (const WheelField& f : WheelFields()) {
          EXPECT_NEAR(f.got(r.Wheels[w]), f.want(x.s.wheels[w]), 1e-9) << f.name << " wheel " << w;
        }
        if (c.mode != GameMode::kSinglePlayer) continue;
        for (const WheelField& f : FullWheelFields()) {
          EXPECT_NEAR(f.got(r.Wheels[w]), f.want(x.s.wheels[w]), 1e-9) << f.name << " wheel " << w;
        }
      }
      EXPECT_EQ(r.VehicleName, entrants[i].vehicle);
      EXPECT_EQ(r.FrontTireCompoundName, "Medium");
      EXPECT_EQ(r.SourceID, "rf2:" + feed.suffix);
      EXPECT_EQ(r.Time, clock.Now());
      EXPECT_EQ(r.DetailProfile, c.profile);
      EXPECT_EQ(r.SessionPhase, truth.session.phase == simfeed::Phase::kFullCourseYellow
                                    ? model::SessionPhase::kFullCourseYellow
                                    : model::SessionPhase::kGreen);
      EXPECT_FALSE(r.MotionOnly);
    }
    cancel();
  }
}

TEST(RF2ConnectorTest, TheGameStreamsItsOwnBuffersUnderThePlayersName) {
  // The game's connector finds the buffers of its own process id before any bare ones, and an
  // offline session is named after the player; an online one keeps the server's name.
  const struct {
    GameMode mode;
    bool offline;
  } cases[] = {{GameMode::kSinglePlayer, true}, {GameMode::kClient, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offline ? "offline" : "online");
    Feed feed("game-client", {.game_mode = c.mode, .player = 2}, 4);
    feed.Run(500);
    base::ManualClock clock;
    RF2Connector connector(feed.suffix, clock, {.Mode = kModeClient, .GameClient = true});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto sessions = connector.ListenSession(ctx);
    ASSERT_TRUE(sessions) << sessions.error().Message();
    auto telemetry = connector.ListenTelemetry(ctx);
    ASSERT_TRUE(telemetry) << telemetry.error().Message();
    Tick(clock, 2, 1s);
    auto session = Receive(**sessions);
    ASSERT_TRUE(session);
    const std::string player = feed.publisher->Model().Entrants()[2].name;
    EXPECT_EQ(session->ServerName,
              c.offline ? "rf2:client:" + player : std::string("Simfeed Endurance Server"));
    EXPECT_EQ(session->GameType, "rf2_client");
    EXPECT_EQ(session->SourceID, "rf2:" + feed.suffix);
    auto batch = Receive(**telemetry);
    ASSERT_TRUE(batch);
    ASSERT_FALSE(batch->empty());
    EXPECT_FALSE(batch->front().MotionOnly);
    EXPECT_EQ(batch->front().DetailProfile, model::TelemetryDetailProfile::kFull);
    cancel();
  }
}

TEST(RF2ConnectorTest, SessionMatchesTheRace) {
  Feed feed("session", {.game_mode = GameMode::kServer}, 5);
  feed.Run(3000);
  base::ManualClock clock;
  RF2Connector connector(feed.suffix, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = connector.ListenSession(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  Tick(clock, 1, 1s);
  auto session = Receive(**stream);
  ASSERT_TRUE(session);

  const simfeed::RaceSnapshot truth = feed.publisher->Truth();
  const auto& entrants = feed.publisher->Model().Entrants();
  const auto& s = *session;
  EXPECT_EQ(s.ServerName, "Simfeed Endurance Server");
  EXPECT_EQ(s.ServerIP,
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7}));
  EXPECT_EQ(s.ServerPort, 64297);
  EXPECT_EQ(s.NumPlayers, 5);
  EXPECT_EQ(s.MaxPlayers, 128);
  EXPECT_DOUBLE_EQ(s.SessionTime, truth.session.time);
  EXPECT_DOUBLE_EQ(s.MaxSessionTime, truth.session.end_time);
  EXPECT_EQ(s.Type, model::SessionType::kRace);
  EXPECT_EQ(s.TrackName, "Simfeed Ring");
  EXPECT_EQ(s.MaxLaps, truth.session.laps);
  EXPECT_DOUBLE_EQ(s.LapDist, feed.publisher->Model().GetTrack().Length());
  EXPECT_DOUBLE_EQ(s.Raining, truth.session.rain);
  EXPECT_DOUBLE_EQ(s.AmbientTemp, truth.session.ambient_c);
  EXPECT_DOUBLE_EQ(s.TrackTemp, truth.session.track_c);
  EXPECT_EQ(s.GameType, "rf2_dedicated");
  EXPECT_EQ(s.Connector, "rf2");
  EXPECT_EQ(s.SourceID, "rf2:" + feed.suffix);
  EXPECT_EQ(s.Time, clock.Now());
  const model::RF2Meta* meta = s.RF2();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->GameMode, 1);
  EXPECT_TRUE(meta->IsMultiplayer);
  EXPECT_EQ(meta->PluginVersion, "3.7.15.1");
  EXPECT_TRUE(meta->SessionStarted);
  EXPECT_FALSE(meta->DMAEnabled);
  EXPECT_EQ(meta->StatusMessage,
            truth.session.yellow_sector >= 0 ? "Local yellow" : "Race under way");
  EXPECT_FLOAT_EQ(meta->PitSpeedLimit, 80.0F / 3.6F);
  EXPECT_FLOAT_EQ(meta->StartET, static_cast<float>(truth.session.green_time));
  EXPECT_DOUBLE_EQ(meta->Cloudiness, truth.session.cloudiness);
  EXPECT_DOUBLE_EQ(meta->WindMaxSpeed, truth.session.wind_speed * 1.5);
  EXPECT_DOUBLE_EQ(meta->AvgPathWetness, truth.session.wetness);

  ASSERT_EQ(s.Drivers.size(), 5U);
  for (std::size_t i = 0; i < 5; ++i) {
    const model::Driver& d = s.Drivers[i];
    const CarTiming& t = truth.timing[i];
    const CarSample& c = truth.cars[i];
    SCOPED_TRACE("driver " + std::to_string(i));
    const auto unset = [](double v) { return v > 0 ? v : -1.0; };
    EXPECT_EQ(d.ID, entrants[i].id);
    EXPECT_EQ(d.Name, entrants[i].name);
    EXPECT_EQ(d.VehicleName, entrants[i].vehicle);
    EXPECT_EQ(d.VehicleClass, entrants[i].car_class);
    EXPECT_EQ(d.TotalLaps, t.laps);
    EXPECT_EQ(static_cast<int>(d.Sector), t.sector + 1);
    EXPECT_EQ(d.Status, t.finish == simfeed::FinishState::kFinished ? model::Status::kFinished
                                                                    : model::Status::kRunning);
    EXPECT_DOUBLE_EQ(d.BestLapTime, unset(t.best_lap));
    EXPECT_DOUBLE_EQ(d.BestSector2, unset(t.best_sector2));
    EXPECT_DOUBLE_EQ(d.LastLapTime, unset(t.last_lap));
    EXPECT_DOUBLE_EQ(d.CurSector1, unset(t.cur_sector1));
    EXPECT_EQ(d.Pits, t.pit_stops);
    EXPECT_EQ(d.InPits, t.in_pit_lane);
    EXPECT_EQ(d.Place, t.place);
    EXPECT_DOUBLE_EQ(d.TimeBehindLeader, t.time_behind_leader);
    EXPECT_EQ(d.LapsBehindLeader, t.laps_behind_leader);
    EXPECT_DOUBLE_EQ(d.TimeLapStarted, t.lap_start_time);
    EXPECT_EQ(d.CountLap, model::CountLap::kLapAndTime);
    EXPECT_EQ(d.Pos, (model::Vector{c.pos.x, c.pos.y, -c.pos.z}));
    EXPECT_NEAR(d.LocalVel.Z, Local(c, c.velocity).Z, 1e-9);
  }
  cancel();
}

TEST(RF2ConnectorTest, DedicatedModeSendsMotionOnlyRecordsFromScoring) {
  Feed feed("dedicated", {.game_mode = GameMode::kServer}, 20);
  feed.Run(1500);
  base::ManualClock clock;
  {
    // Nothing is cached yet: the tick ends without a record and the loop waits for the next.
    RF2Connector empty(feed.suffix, clock, {.Mode = kModeDedicated});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto telemetry = empty.ListenTelemetry(ctx);
    ASSERT_TRUE(telemetry) << telemetry.error().Message();
    Tick(clock, 1, 20ms);
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    EXPECT_FALSE((*telemetry)->TryRecv());
    cancel();
  }
  RF2Connector connector(feed.suffix, clock, {.Mode = kModeDedicated});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sessions = connector.ListenSession(ctx);
  ASSERT_TRUE(sessions) << sessions.error().Message();
  Tick(clock, 1, 1s);  // the session loop caches scoring
  ASSERT_TRUE(Receive(**sessions));
  auto telemetry = connector.ListenTelemetry(ctx);
  ASSERT_TRUE(telemetry);
  Tick(clock, 2, 20ms);
  auto batch = Receive(**telemetry);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 20U);
  const simfeed::RaceSnapshot truth = feed.publisher->Truth();
  for (std::size_t i = 0; i < 20; ++i) {
    const model::Telemetry& r = (*batch)[i];
    EXPECT_TRUE(r.MotionOnly);
    EXPECT_EQ(r.DetailProfile, model::TelemetryDetailProfile::kFull);
    EXPECT_EQ(r.LapNumber, truth.timing[i].laps);
    EXPECT_DOUBLE_EQ(r.ElapsedTime, truth.session.time);
    EXPECT_EQ(r.CurrentSector, truth.timing[i].sector);
    EXPECT_EQ(r.Position,
              (model::Vector{truth.cars[i].pos.x, truth.cars[i].pos.y, -truth.cars[i].pos.z}));
    EXPECT_EQ(r.InPitLane, truth.timing[i].in_pit_lane);
    EXPECT_EQ(r.EngineRPM, 0);
  }
  cancel();
}

// The emulator tears every write (half the body, left so for a period) while it runs flat out
// on a thread of its own; a connector polling on the real clock must never hand over a sample
// of two writes. Every sample of one consistent write shows the same session time.
TEST(RF2ConnectorTest, NoTornSampleIsEverEmitted) {
  for (const Mode mode : {kModeClient, kModeDedicated}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Feed feed(
        "torn" + std::to_string(mode),
        {.game_mode = GameMode::kServer, .torn_writes = true, .torn_every = 1, .torn_hold = 1}, 32);
    feed.Run(1500);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        feed.publisher->Step(20ms);
      }
    });
    RF2Connector connector(feed.suffix, base::SystemClock(),
                           {.Mode = mode, .GlobalPollInterval = 1ms, .TelemetryPollInterval = 1ms});
    const auto [batches, torn] = CountTornBatches(connector, 32);
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << batches;
    EXPECT_GE(batches, 20);
  }
}

// Counts how often the source is opened; opening takes a while so that two first calls meet.
class CountingSource final : public BufferSource {
 public:
  explicit CountingSource(const std::string& pid) : inner_(pid, kModeClient) {}
  base::Status Open(const base::Context& ctx) override {
    ++opens;
    std::this_thread::sleep_for(2ms);
    return inner_.Open(ctx);
  }
  std::span<const std::byte> Bytes(std::string_view name) override { return inner_.Bytes(name); }
  bool HasBuffer(std::string_view name) const override { return inner_.HasBuffer(name); }
  base::Status Close() override {
    ++closes;
    return inner_.Close();
  }
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};

 private:
  MappedBufferSource inner_;
};

TEST(RF2ConnectorTest, TwoConcurrentFirstCallsOpenOnce) {
  Feed feed("concurrent");
  feed.Run(10);
  for (int round = 0; round < 10; ++round) {
    auto source = std::make_shared<CountingSource>(feed.suffix);
    {
      RF2Connector connector(feed.suffix, base::SystemClock(), {.Source = source});
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      std::latch go(2);
      base::Result<TelemetryStream> telemetry = base::Fail("not run");
      base::Result<SessionStream> session = base::Fail("not run");
      std::thread a([&] {
        go.arrive_and_wait();
        telemetry = connector.ListenTelemetry(ctx);
      });
      std::thread b([&] {
        go.arrive_and_wait();
        session = connector.ListenSession(ctx);
      });
      a.join();
      b.join();
      EXPECT_TRUE(telemetry && session);
      EXPECT_EQ(source->opens, 1);
      cancel();
    }
    EXPECT_EQ(source->closes, 1);
  }
}

TEST(RF2ConnectorTest, CancelEndsLoopsWaitingOnAHandOverAndFreesTheMapping) {
  Feed feed("cancel");
  feed.Run(100);
  const int published = MappingsOf(feed.suffix);
  const int threads = Threads();
  {
    base::ManualClock clock;
    RF2Connector connector(feed.suffix, clock);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto telemetry = connector.ListenTelemetry(ctx);
    auto session = connector.ListenSession(ctx);
    ASSERT_TRUE(telemetry && session);
    EXPECT_EQ(MappingsOf(feed.suffix), published + 3);  // telemetry, scoring, extended
    // Both loops gather and then wait for a consumer that never comes.
    Tick(clock, 2, 1s);
    ASSERT_TRUE(Eventually([&] { return MappingsOf(feed.suffix) == published + 4; }));  // weather
    cancel();
    EXPECT_TRUE(Eventually([&] { return MappingsOf(feed.suffix) == published; }));
    EXPECT_FALSE((*telemetry)->TryRecv());  // the waiting record was withdrawn

    // The emulator runs on, and a later call starts the connector afresh.
    feed.Run(50);
    auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
    auto again = connector.ListenTelemetry(ctx2);
    ASSERT_TRUE(again) << again.error().Message();
    Tick(clock, 1, 20ms);
    auto batch = Receive(**again);
    ASSERT_TRUE(batch);
    EXPECT_DOUBLE_EQ(batch->front().ElapsedTime, feed.publisher->Truth().cars[0].time);
    // Destroying a running connector stops it too.
  }
  EXPECT_EQ(MappingsOf(feed.suffix), published);
  EXPECT_EQ(Threads(), threads);

  // A fresh connector maps the same buffers again.
  base::ManualClock clock;
  RF2Connector fresh(feed.suffix, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto telemetry = fresh.ListenTelemetry(ctx);
  ASSERT_TRUE(telemetry);
  Tick(clock, 1, 20ms);
  EXPECT_TRUE(Receive(**telemetry));
  cancel();
}

TEST(RF2ConnectorTest, MissingBuffersFailTheStart) {
  const std::string pid = simfeed::testing::UniqueSuffix("missing");
  const int threads = Threads();
  RF2Connector connector(pid, base::SystemClock());
  auto telemetry = connector.ListenTelemetry(base::Context::Background());
  ASSERT_FALSE(telemetry);
  EXPECT_EQ(telemetry.error().Message(),
            "failed to run rf2 connector: rf2 mapped source: map $rFactor2SMMP_Telemetry$: open "
            "file mapping \"Global\\\\$rFactor2SMMP_Telemetry$" +
                pid + "\": OpenFileMappingW failed (No such file or directory)");
  EXPECT_FALSE(connector.ListenSession(base::Context::Background()));
  EXPECT_EQ(Threads(), threads);
}

// Buffers that exist but are smaller than the plug-in's records: the loops send nothing and go
// on, and each loop logs the decode error once per 30 s with the count it held back.
TEST(RF2ConnectorTest, BuffersTooSmallAreThrottledDecodeErrors) {
  struct Case {
    std::size_t telemetry, scoring, extended;
    std::string telemetryLog, sessionLog;
  };
  const Case cases[] = {
      {100, 100, 100, "rf2 telemetry: short input: 100 of 241680 bytes",
       "rf2 scoring: short input: 100 of 75312 bytes"},
      // The extended buffer as long as its 1-byte packed reading would be.
      {kTelemetrySize, kScoringSize, 9244, "", "rf2 extended: short input: 9244 of 10152 bytes"},
  };
  for (const Case& c : cases) {
    const std::string pid = simfeed::testing::UniqueSuffix("small" + std::to_string(c.extended));
    auto t = simfeed::ShmWriter::Create(std::string(kTelemetryBuffer) + pid, c.telemetry);
    auto s = simfeed::ShmWriter::Create(std::string(kScoringBuffer) + pid, c.scoring);
    auto e = simfeed::ShmWriter::Create(std::string(kExtendedBuffer) + pid, c.extended);
    ASSERT_TRUE(t && s && e);
    base::log::Capture log;
    base::ManualClock clock;
    RF2Connector connector(pid, clock);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto telemetry = connector.ListenTelemetry(ctx);
    auto session = connector.ListenSession(ctx);
    ASSERT_TRUE(telemetry && session);
    auto expectLines = [&](const std::string& text, std::size_t lines) {
      if (text.empty()) return;
      EXPECT_EQ(log.Matching(text).size(), lines) << text;
    };
    for (int i = 0; i < 3; ++i) {
      Tick(clock, 2, 1s);
    }
    ASSERT_TRUE(clock.BlockUntilWaiters(2));  // both loops went on to wait for their next tick
    EXPECT_FALSE((*session)->TryRecv());
    EXPECT_FALSE((*telemetry)->TryRecv());  // all zero: no vehicles
    expectLines(c.telemetryLog, 1);
    expectLines(c.sessionLog, 1);

    Tick(clock, 2, 30s);
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
    expectLines(c.telemetryLog, 2);
    expectLines(c.sessionLog, 2);
    expectLines(c.telemetryLog + " (suppressed 2 similar failures)", 1);
    expectLines(c.sessionLog + " (suppressed 2 similar failures)", 1);
    cancel();
  }
}

// A session tick that meets a scoring copy the plug-in is still writing reads it again a few
// times within the tick, then a quarter tick later rather than a whole tick: a session tick in
// step with the writer's cycle would otherwise miss every session.
TEST(RF2ConnectorTest, TornScoringIsReadAgainSoonNotATickLater) {
  Feed feed("tornscoring",
            {.game_mode = GameMode::kServer, .torn_writes = true, .torn_every = 2, .torn_hold = 1});
  feed.publisher->Step(0ms);  // every buffer written once
  for (int i = 0; i < 10; ++i) {
    feed.publisher->Step(20ms);  // 200 ms: the second scoring write is left torn
  }
  base::ManualClock clock;
  RF2Connector connector(feed.suffix, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = connector.ListenSession(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  Tick(clock, 1, 1s);
  for (int retry = 0; retry < 3; ++retry) {
    Tick(clock, 1, 2ms);
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_FALSE((*stream)->TryRecv());

  for (int i = 0; i < 20; ++i) {
    feed.publisher->Step(20ms);  // 600 ms: the torn write is finished
  }
  Tick(clock, 1, 250ms);
  auto session = Receive(**stream);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Drivers.size(), 6U);
  cancel();
}

// A scoring buffer that stops moving means the simulator has gone: reported once, and again
// only after the writer came back and stopped once more.
TEST(RF2ConnectorTest, AWriterThatStopsIsReportedGoneOnce) {
  Feed feed("gone");
  feed.Run(10);
  base::ManualClock clock;
  RF2Connector connector(feed.suffix, clock);
  std::atomic<int> gone{0};
  connector.SetOnSourceGone([&] { ++gone; });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = connector.ListenSession(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto seconds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Tick(clock, 1, 1s);
      ASSERT_TRUE(Receive(**stream));
    }
  };
  seconds(3);
  EXPECT_EQ(gone, 0);  // still for two seconds only
  seconds(3);
  EXPECT_EQ(gone, 1);
  feed.Run(10);  // the writer is back
  seconds(3);
  EXPECT_EQ(gone, 1);
  seconds(1);
  EXPECT_EQ(gone, 2);
  cancel();
}

TEST(RF2ConnectorTest, SourceIdWithoutProcessId) {
  RF2Connector connector("", base::SystemClock());
  EXPECT_EQ(connector.SourceID(), "rf2");
}

}  // namespace
}  // namespace stintra::connectors::rf2
