#include "connectors/iracing/connector.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "simfeed/iracing_publisher.h"
#include "simfeed/shm_view_for_test.h"

namespace stintra::connectors::iracing {
namespace {

using namespace std::chrono_literals;

constexpr int kPlayer = 2;
constexpr std::uint64_t kSeed = 11;
constexpr auto kTick = std::chrono::nanoseconds(1s) / 60;

// Threads of this process, from the kernel's count.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// True once the process is down to at most `n` threads. A joined thread can still be counted
// for a moment while the kernel reaps it, hence the bounded wait.
bool ThreadsDownTo(int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ThreadCount() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

template <typename T>
std::optional<T> Receive(base::Channel<T>& channel) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s, base::SystemClock());
  return channel.Recv(ctx);
}

// The emulator publishing a race that is under way, and a connector reading it.
struct Fixture {
  explicit Fixture(std::string_view test, int laps = 3)
      : suffix(simfeed::testing::UniqueSuffix(test)) {
    simfeed::FeedOptions options;
    options.race.cars = 6;
    options.race.seed = kSeed;
    options.race.laps = laps;
    options.clock = &clock;
    options.name_suffix = suffix;
    auto created = simfeed::IRacingPublisher::Create(options, {.player = kPlayer});
    EXPECT_TRUE(created) << created.error().Message();
    publisher = std::move(*created);
    publisher->Step(30s);  // past the start
    publisher->WriteFrame();
    connector = std::make_unique<IRacingConnector>(clock, Options{.MappingName = MappingName()});
  }
  ~Fixture() { cancel(); }

  std::string MappingName() const { return std::string(kMappingName) + suffix; }

  TelemetryStream ListenTelemetry() {
    auto stream = connector->ListenTelemetry(ctx);
    EXPECT_TRUE(stream) << stream.error().Message();
    return stream ? *stream : nullptr;
  }
  SessionStream ListenSession() {
    auto stream = connector->ListenSession(ctx);
    EXPECT_TRUE(stream) << stream.error().Message();
    return stream ? *stream : nullptr;
  }
  // Lets `loops` waiting loops tick once.
  void Tick(std::size_t loops, base::Duration by) {
    ASSERT_TRUE(clock.BlockUntilWaiters(loops));
    clock.Advance(by);
  }
  model::Telemetry NextTelemetry(base::Channel<TelemetryBatch>& stream) {
    Tick(1, 16ms);
    auto batch = Receive(stream);
    EXPECT_TRUE(batch && batch->size() == 1);
    return batch && !batch->empty() ? batch->front() : model::Telemetry{};
  }
  model::Session NextSession(base::Channel<model::Session>& stream) {
    Tick(1, 1s);
    return Receive(stream).value_or(model::Session{});
  }

  std::string suffix;
  base::ManualClock clock;
  std::unique_ptr<simfeed::IRacingPublisher> publisher;
  std::unique_ptr<IRacingConnector> connector;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
};

Fixture& WithContext(Fixture& f) {
  std::tie(f.ctx, f.cancel) = base::WithCancel(base::Context::Background());
  return f;
}

TEST(IRacingConnectorTest, TelemetryOfThePlayersCarMatchesTheEmulator) {
  Fixture f("telemetry");
  WithContext(f);
  auto stream = f.ListenTelemetry();
  const model::Telemetry t = f.NextTelemetry(*stream);

  const simfeed::RaceSnapshot truth = f.publisher->Truth();
  const simfeed::CarSample& car = truth.cars[kPlayer];
  const simfeed::Entrant& entrant = f.publisher->Model().Entrants()[kPlayer];
  ASSERT_EQ(truth.session.phase, simfeed::Phase::kGreen);
  EXPECT_EQ(t.Time, f.clock.Now());
  EXPECT_EQ(t.SourceID, "iracing");
  EXPECT_EQ(t.VehicleName, entrant.vehicle);
  EXPECT_EQ(t.DriverID, entrant.user_id);
  EXPECT_DOUBLE_EQ(t.ElapsedTime, truth.session.time);
  EXPECT_EQ(t.LapNumber, truth.timing[kPlayer].laps + 1);
  EXPECT_EQ(t.Gear, car.gear);
  EXPECT_NEAR(t.Throttle, car.throttle, 1e-6);
  EXPECT_NEAR(t.Brake, car.brake, 1e-6);
  EXPECT_NEAR(t.Clutch, 1 - car.clutch, 1e-6);
  EXPECT_NEAR(t.Steering, car.steering_wheel_rad, 1e-6);
  EXPECT_NEAR(t.EngineRPM, car.rpm, 1e-3);
  EXPECT_NEAR(t.EngineMaxRPM, entrant.max_rpm * 0.97, 1e-3);
  EXPECT_NEAR(t.Fuel, car.fuel, 1e-4);
  EXPECT_NEAR(t.FuelCapacity, entrant.fuel_capacity, 1e-3);
  EXPECT_NEAR(t.EngineWaterTemp, car.water_temp_c, 1e-4);
  EXPECT_NEAR(t.Euler.Yaw, car.yaw, 1e-6);
  EXPECT_NEAR(t.LocalAcceleration.X, car.long_accel, 1e-5);
  EXPECT_NEAR(t.LocalAcceleration.Z, car.lat_accel, 1e-5);
  EXPECT_NEAR(t.LocalRotation.Y, car.yaw_rate, 1e-6);
  EXPECT_EQ(t.SpeedLimiter, car.in_pit_lane);
  EXPECT_FALSE(t.Overheating);
  EXPECT_EQ(t.CurrentSector, car.sector + 1);
  for (std::size_t w = 0; w < 4; ++w) {
    const simfeed::WheelSample& ws = car.wheels[w];
    EXPECT_NEAR(t.Wheels[w].Temperature[1], ws.tyre_temp_c[1] - 5, 1e-4);
    EXPECT_NEAR(t.Wheels[w].Wear, 1 - std::clamp(ws.tread - 0.02, 0.0, 1.0), 1e-6);
    EXPECT_NEAR(t.Wheels[w].SuspensionDeflection, ws.suspension_deflection, 1e-6);
  }
}

TEST(IRacingConnectorTest, SessionWithEveryCarMatchesTheEmulator) {
  Fixture f("session");
  WithContext(f);
  auto stream = f.ListenSession();
  const model::Session s = f.NextSession(*stream);

  const simfeed::RaceSnapshot truth = f.publisher->Truth();
  const auto& entrants = f.publisher->Model().Entrants();
  EXPECT_EQ(s.ServerName, fmt::format("ir:{}", 60000000 + kSeed * 3));
  EXPECT_EQ(s.GameType, "iracing_hosted");
  EXPECT_EQ(s.Connector, "iracing");
  EXPECT_EQ(s.Type, model::SessionType::kRace);
  EXPECT_EQ(s.TrackName, "Simfeed Ring");
  EXPECT_EQ(s.TrackLayoutName, "Grand Prix");
  EXPECT_EQ(s.TrackNativeID, std::to_string(400 + kSeed % 97));
  EXPECT_NEAR(s.LapDist, f.publisher->Model().GetTrack().Length(), 5.0);
  EXPECT_EQ(s.MaxLaps, truth.session.laps);
  EXPECT_EQ(s.NumPlayers, 6);
  EXPECT_EQ(s.MaxPlayers, 7);
  EXPECT_DOUBLE_EQ(s.SessionTime, truth.session.time);
  EXPECT_NEAR(s.MaxSessionTime, truth.session.end_time, 1e-6);
  EXPECT_NEAR(s.AmbientTemp, truth.session.ambient_c, 1e-4);
  EXPECT_NEAR(s.TrackTemp, truth.session.track_c + 0.4, 1e-4);
  ASSERT_NE(s.IRacing(), nullptr);
  EXPECT_EQ(s.IRacing()->PlayerUserName, entrants[kPlayer].name);
  EXPECT_EQ(s.IRacing()->BuildVersion, "2024.03.01.02");

  ASSERT_EQ(s.Drivers.size(), entrants.size());  // the pace car is left out
  for (std::size_t i = 0; i < entrants.size(); ++i) {
    SCOPED_TRACE(i);
    const model::Driver& d = s.Drivers[i];
    const simfeed::CarTiming& timing = truth.timing[i];
    EXPECT_EQ(d.ID, static_cast<std::int32_t>(entrants[i].user_id));
    EXPECT_EQ(d.Name, entrants[i].name);
    EXPECT_EQ(d.VehicleName, entrants[i].vehicle);
    EXPECT_EQ(d.VehicleClass, entrants[i].car_class);
    EXPECT_EQ(d.CarNumber, static_cast<std::uint32_t>(entrants[i].number));
    EXPECT_EQ(d.TotalLaps, timing.laps + 1);
    EXPECT_EQ(d.Place, timing.place);
    EXPECT_EQ(d.InPits, truth.cars[i].in_pit_lane);
    EXPECT_NEAR(d.TimeBehindLeader, timing.time_behind_leader, 1e-4);
  }
}

TEST(IRacingConnectorTest, FollowsTheRotatingTickBuffers) {
  Fixture f("rotation");
  WithContext(f);
  auto stream = f.ListenTelemetry();
  for (int i = 0; i < 7; ++i) {  // more ticks than buffers
    f.publisher->Step(kTick);
    const model::Telemetry t = f.NextTelemetry(*stream);
    EXPECT_DOUBLE_EQ(t.ElapsedTime, f.publisher->Truth().session.time) << i;
  }
}

TEST(IRacingConnectorTest, PicksUpANewSessionText) {
  Fixture f("restart", /*laps=*/1);
  WithContext(f);
  auto stream = f.ListenSession();
  EXPECT_EQ(f.NextSession(*stream).ServerName, fmt::format("ir:{}", 60000000 + kSeed * 3));
  // The emulator starts a new session (with a new sub-session id) once the race is over.
  for (int i = 0; i < 200 && f.publisher->Model().Session().number == 0; ++i) {
    f.publisher->Step(5s);
  }
  ASSERT_EQ(f.publisher->Model().Session().number, 1);
  f.publisher->WriteFrame();
  EXPECT_EQ(f.NextSession(*stream).ServerName, fmt::format("ir:{}", 60000000 + kSeed * 3 + 1));
}

TEST(IRacingConnectorTest, SilentWhileTheSimulatorIsNotConnected) {
  Fixture f("disconnected");
  WithContext(f);
  auto stream = f.ListenTelemetry();
  f.NextTelemetry(*stream);
  f.publisher.reset();  // clears the connected bit; the mapping stays readable
  for (int i = 0; i < 3; ++i) {
    f.Tick(1, 16ms);
    // Back waiting for its ticker, so the tick produced nothing to hand over.
    ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
    EXPECT_FALSE(stream->TryRecv());
  }
}

TEST(IRacingConnectorTest, ListenFailsUntilTheMappingExists) {
  base::ManualClock clock;
  const std::string suffix = simfeed::testing::UniqueSuffix("late");
  IRacingConnector connector(clock, {.MappingName = std::string(kMappingName) + suffix});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto failed = connector.ListenSession(ctx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(
      "iracing: open shared memory: open file mapping \"Local\\\\IRSDKMemMapFileName-simfeed"))
      << failed.error().Message();

  simfeed::FeedOptions options;
  options.name_suffix = suffix;
  options.clock = &clock;
  auto publisher = simfeed::IRacingPublisher::Create(options);
  ASSERT_TRUE(publisher);
  EXPECT_TRUE(connector.ListenSession(ctx));
  cancel();
}

TEST(IRacingConnectorTest, ConcurrentFirstCallsStartOnce) {
  Fixture f("concurrent");
  for (int round = 0; round < 10; ++round) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    IRacingConnector connector(f.clock, {.MappingName = f.MappingName()});
    std::barrier start(2);
    base::Result<TelemetryStream> telemetry = base::Fail("not called");
    base::Result<SessionStream> session = base::Fail("not called");
    std::thread a([&, c = ctx] {
      start.arrive_and_wait();
      telemetry = connector.ListenTelemetry(c);
    });
    std::thread b([&, c = ctx] {
      start.arrive_and_wait();
      session = connector.ListenSession(c);
    });
    a.join();
    b.join();
    ASSERT_TRUE(telemetry && session);
    f.Tick(2, 1s);
    EXPECT_TRUE(Receive(**telemetry));
    EXPECT_TRUE(Receive(**session));
    cancel();
  }
}

TEST(IRacingConnectorTest, CancelEndsTheLoopsWhileAHandOverWaits) {
  Fixture f("cancel");
  const int threads_before = ThreadCount();
  WithContext(f);
  auto telemetry = f.ListenTelemetry();
  auto session = f.ListenSession();
  f.Tick(2, 1s);  // both loops now wait for a consumer that never comes
  f.cancel();
  // The loops return and the watcher unmaps: every thread of the connector ends.
  EXPECT_TRUE(ThreadsDownTo(threads_before));
  EXPECT_FALSE(telemetry->TryRecv());  // the pending record was withdrawn, not delivered
  EXPECT_FALSE(session->TryRecv());

  // A later Listen maps again and delivers.
  WithContext(f);
  auto again = f.ListenTelemetry();
  f.NextTelemetry(*again);
}

TEST(IRacingConnectorTest, NoThreadOutlivesTheConnector) {
  Fixture f("threads");
  const int threads_before = ThreadCount();
  auto telemetry = f.ListenTelemetry();  // a context that never ends
  auto session = f.ListenSession();
  f.Tick(2, 1s);
  EXPECT_TRUE(Receive(*telemetry));
  EXPECT_GT(ThreadCount(), threads_before);
  f.connector.reset();
  EXPECT_TRUE(ThreadsDownTo(threads_before));
}

}  // namespace
}  // namespace stintra::connectors::iracing
