/*
 * Drives ACConnector against simulated feed pages and hand-written shared-memory pages, and checks
 * that telemetry and session records match the emulator's ground truth. It also checks how
 * starting, failing and cancelling behave. Each test creates pages under a unique name suffix,
 * builds a connector over the same names with its own manual clock, and opens a stream on a
 * cancellable context. It then ticks the clock and receives from the stream. Feed runs
 * AcPublisher, so expected values come from Truth() and Model(), while HandPages writes raw pages
 * for states the emulator does not produce; each test ends by cancelling its context.
 */
#include "connectors/ac/ac_connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>

#include "base/log.h"
#include "connectors/testing/loop_harness.h"
#include "simfeed/ac_publisher.h"
#include "simfeed/shm_view_for_test.h"
#include "simfeed/shm_writer.h"

namespace stintra::connectors::ac {
namespace {

using namespace std::chrono_literals;
using connectors::testing::Eventually;
using connectors::testing::MappingsOf;
using connectors::testing::Receive;
using connectors::testing::Threads;
using connectors::testing::Tick;
using simfeed::AcPublisher;
using ::testing::HasSubstr;

// Expected accelerations are the emulator's values divided by this, so the record holds them in g.
constexpr double kGravity = 9.81;
// Converts the emulator's kPa tyre pressures into the psi the expected Pressure uses.
constexpr double kKpaPerPsi = 6.894757;

// Runs an AcPublisher over a fixed race of 6 cars with seed 11, so Truth() repeats from run to
// run; player picks which car the pages describe, and the tests read index 2 to match the default.
struct Feed {
  explicit Feed(std::string_view test, int player = 2) {
    simfeed::FeedOptions options;
    options.race.cars = 6;
    options.race.seed = 11;
    options.time_scale = 20;
    options.clock = &clock;
    // The unique suffix keeps page names of separate tests apart; each connector is later given
    // the same suffix to find these pages.
    options.name_suffix = simfeed::testing::UniqueSuffix(test);
    suffix = *options.name_suffix;
    auto created = AcPublisher::Create(options, {.player = player});
    EXPECT_TRUE(created) << created.error().Message();
    publisher = std::move(*created);
  }
  // Advances the model in 20 ms steps, then writes one frame, so the pages show the state after
  // the last step.
  void Run(int steps) {
    for (int i = 0; i < steps; ++i) {
      publisher->Step(20ms);
    }
    publisher->WriteFrame();
  }
  base::ManualClock clock;
  std::string suffix;
  std::unique_ptr<AcPublisher> publisher;
};

// One compared value: what the record holds, what the race says.
struct Check {
  // Both sides are cast to double, so ints, bools, floats and rounded integers can share one
  // EXPECT_NEAR loop.
  template <typename A, typename B>
  Check(const char* n, A a, B b)
      : name(n), got(static_cast<double>(a)), want(static_cast<double>(b)) {}
  const char* name;
  double got;
  double want;
};

// What the page holds is a 32-bit float of the model's value.
double F(double v) {
  // Without this rounding the 1e-6 tolerance would fail on large values such as positions, where
  // the spacing between floats is wider than 1e-6.
  return static_cast<float>(v);
}

// One 20 ms tick after 1500 emulator steps must give telemetry equal to the player car's state,
// field by field.
TEST(ACConnectorTest, TelemetryMatchesThePlayersCar) {
  Feed feed("telemetry");
  feed.Run(1500);
  // The connector's clock is separate from the feed's, so r.Time can be compared with clock.Now()
  // below.
  base::ManualClock clock;
  ACConnector connector(PageNames::WithSuffix(feed.suffix), clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = connector.ListenTelemetry(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  Tick(clock, 1, 20ms);
  auto batch = Receive(**stream);
  ASSERT_TRUE(batch);
  // One tick gives a batch of exactly one record.
  ASSERT_EQ(batch->size(), 1U);
  const model::Telemetry& r = batch->front();

  const simfeed::RaceSnapshot truth = feed.publisher->Truth();
  // Index 2 is the player that Feed selects by default.
  const simfeed::CarSample& s = truth.cars[2];
  const simfeed::CarTiming& t = truth.timing[2];
  const simfeed::Entrant& e = feed.publisher->Model().Entrants()[2];
  // The expected values restate the connector's conversions: accelerations in g with the lateral
  // sign flipped, gear one higher, RPM rounded, rear bias as 1 minus front bias, and lap time
  // rounded to whole milliseconds (12.3456 s gives 12346 ms, so 12.346). The sector is 1-based,
  // pit lane or pit box both count as in pit, and LateralForce and DriverID are 0.
  const Check fields[] = {
      {"Position.X", r.Position.X, F(s.pos.x)},
      {"Position.Z", r.Position.Z, F(s.pos.z)},
      {"LocalVelocity.Z", r.LocalVelocity.Z, F(s.speed)},
      {"LocalAcceleration.X", r.LocalAcceleration.X, F(-s.lat_accel / kGravity)},
      {"LocalAcceleration.Z", r.LocalAcceleration.Z, F(s.long_accel / kGravity)},
      {"LocalRotation.Y", r.LocalRotation.Y, F(s.yaw_rate)},
      {"Euler.Yaw", r.Euler.Yaw, F(s.yaw)},
      {"Euler.Pitch", r.Euler.Pitch, F(s.pitch)},
      {"Euler.Roll", r.Euler.Roll, F(s.roll)},
      {"Throttle", r.Throttle, F(s.throttle)},
      {"UnfilteredThrottle", r.UnfilteredThrottle, F(s.throttle)},
      {"Brake", r.Brake, F(s.brake)},
      {"Steering", r.Steering, F(s.steering)},
      {"Clutch", r.Clutch, F(s.clutch)},
      {"Gear", r.Gear, s.gear + 1},  // the page's numbering, kept
      {"EngineRPM", r.EngineRPM, std::lround(s.rpm)},
      {"EngineMaxRPM", r.EngineMaxRPM, static_cast<std::int32_t>(e.max_rpm)},
      {"Fuel", r.Fuel, F(s.fuel)},
      {"FuelCapacity", r.FuelCapacity, F(e.fuel_capacity)},
      {"RearBrakeBias", r.RearBrakeBias, 1 - s.brake_bias},
      {"BatteryChargeFraction", r.BatteryChargeFraction, F(s.battery)},
      {"SpeedLimiter", r.SpeedLimiter, s.pit_limiter},
      {"LapNumber", r.LapNumber, t.laps},
      {"ElapsedTime", r.ElapsedTime, std::llround(s.lap_time_so_far * 1000) / 1000.0},
      {"CurrentSector", r.CurrentSector, s.sector + 1},
      {"InPitLane", r.InPitLane, s.in_pit_lane || s.in_pit_box},
      {"DriverID", r.DriverID, 0},
  };
  for (const Check& c : fields) {
    // An absolute tolerance is enough here because both sides went through the same float
    // rounding.
    EXPECT_NEAR(c.got, c.want, 1e-6) << c.name;
  }
  // Wheels run front left, front right, rear left, rear right, so even indices are left wheels.
  for (std::size_t w = 0; w < 4; ++w) {
    const simfeed::WheelSample& ws = s.wheels[w];
    const model::WheelTelemetry& rw = r.Wheels[w];
    const bool left = w % 2 == 0;
    // Surface temperatures are mirrored by side: for a left wheel the inner reading is emulator
    // index 2 and the outer is index 0, and for a right wheel it is the reverse.
    const Check wheel[] = {
        {"SuspensionDeflection", rw.SuspensionDeflection, F(ws.suspension_deflection)},
        {"BrakeTemp", rw.BrakeTemp, F(ws.brake_temp_c)},
        {"Rotation", rw.Rotation, F(ws.rotation)},
        {"Camber", rw.Camber, F(ws.camber_rad)},
        {"TireLoad", rw.TireLoad, F(ws.load)},
        {"LateralForce", rw.LateralForce, 0},
        {"Pressure", rw.Pressure, F(ws.pressure_kpa / kKpaPerPsi)},
        {"GripFract", rw.GripFract, 0.9 + 0.1 * ws.tread},
        {"Wear", rw.Wear, 0.1 * (1 - ws.tread)},
        {"Temperature[0]", rw.Temperature[0], F(ws.tyre_temp_c[left ? 2 : 0])},  // inner
        {"Temperature[1]", rw.Temperature[1], F(ws.carcass_temp_c)},
        {"Temperature[2]", rw.Temperature[2], F(ws.tyre_temp_c[left ? 0 : 2])},  // outer
    };
    for (const Check& c : wheel) {
      // The tolerance is relative, 1e-4 of the expected value but never below 1e-4, so a 90 degree
      // brake temperature may differ by 0.009.
      EXPECT_NEAR(c.got, c.want, 1e-4 * std::max(1.0, std::abs(c.want))) << c.name << " " << w;
    }
  }
  EXPECT_EQ(r.VehicleName, e.model);
  EXPECT_EQ(r.SourceID, "ac");
  // The time stamp comes from the connector's clock, not the feed's.
  EXPECT_EQ(r.Time, clock.Now());
  cancel();
}

// After one 1 s tick the session record must describe the player's race; the session loop is
// ticked in seconds where the telemetry loop uses 20 ms.
TEST(ACConnectorTest, SessionMatchesThePlayersRace) {
  Feed feed("session");
  feed.Run(2000);
  base::ManualClock clock;
  ACConnector connector(PageNames::WithSuffix(feed.suffix), clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = connector.ListenSession(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  Tick(clock, 1, 1s);
  auto session = Receive(**stream);
  ASSERT_TRUE(session);

  const simfeed::RaceSnapshot truth = feed.publisher->Truth();
  const simfeed::CarTiming& t = truth.timing[2];
  const simfeed::Entrant& e = feed.publisher->Model().Entrants()[2];
  const model::Session& s = *session;
  EXPECT_EQ(s.SourceID, "ac");
  EXPECT_EQ(s.Connector, "ac");
  EXPECT_EQ(s.GameType, "ac_client");
  EXPECT_EQ(s.ServerName, "ac:client:" + e.first_name);
  // Only the player appears, as the single driver with ID 0.
  EXPECT_EQ(s.NumPlayers, 1);
  EXPECT_EQ(s.Type, model::SessionType::kRace);
  EXPECT_EQ(s.TrackName, "simfeed_ring");
  EXPECT_EQ(s.TrackLayoutName, "gp");
  EXPECT_EQ(s.MaxLaps, truth.session.laps);
  EXPECT_DOUBLE_EQ(s.LapDist, F(feed.publisher->Model().GetTrack().Length()));
  // Session time left is taken as float milliseconds, clamped at zero, then expressed in seconds.
  EXPECT_DOUBLE_EQ(s.SessionTime,
                   F(std::max(0.0, truth.session.end_time - truth.session.time) * 1000) / 1000.0);
  EXPECT_DOUBLE_EQ(s.AmbientTemp, F(truth.session.ambient_c));
  EXPECT_DOUBLE_EQ(s.TrackTemp, F(truth.session.track_c));
  EXPECT_EQ(s.Time, clock.Now());
  const model::ACMeta* meta = s.AC();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->PlayerName, e.first_name);
  EXPECT_EQ(meta->PlayerSurname, e.last_name);
  EXPECT_EQ(meta->PlayerNick, e.initials);
  EXPECT_EQ(meta->CarModel, e.model);
  EXPECT_EQ(meta->CarSkin, e.skin);
  EXPECT_EQ(meta->ACVersion, "1.16.4");
  EXPECT_EQ(meta->SMVersion, "1.7");
  EXPECT_FALSE(meta->IsTimedRace);
  // The pit window is a third and two thirds of the model's laps, in integer division, so 20 laps
  // give 6 and 13.
  EXPECT_EQ(meta->PitWindowStart, feed.publisher->Model().Options().laps / 3);
  EXPECT_EQ(meta->PitWindowEnd, feed.publisher->Model().Options().laps * 2 / 3);
  ASSERT_EQ(s.Drivers.size(), 1U);
  const model::Driver& d = s.Drivers[0];
  EXPECT_EQ(d.ID, 0);
  EXPECT_EQ(d.Name, e.first_name);
  EXPECT_EQ(d.VehicleName, e.model);
  EXPECT_EQ(d.TotalLaps, t.laps);
  // A lap time of zero or less means no lap yet and maps to 0; any other time is rounded to
  // milliseconds.
  EXPECT_DOUBLE_EQ(d.BestLapTime, t.best_lap > 0 ? std::llround(t.best_lap * 1000) / 1000.0 : 0);
  EXPECT_DOUBLE_EQ(d.LastLapTime, t.last_lap > 0 ? std::llround(t.last_lap * 1000) / 1000.0 : 0);
  EXPECT_EQ(d.Place, t.place);
  EXPECT_EQ(static_cast<int>(d.Sector), truth.cars[2].sector + 1);
  EXPECT_EQ(d.Status, model::Status::kRunning);
  EXPECT_EQ(d.CountLap, model::CountLap::kLapAndTime);
  cancel();
}

// Pages written by hand, for what the emulator does not do.
struct HandPages {
  // Creates the three pages in static, physics, graphics order at the given sizes, so a test can
  // shrink one page or write single fields.
  explicit HandPages(std::string_view test, std::size_t physics = kPhysicsSize,
                     std::size_t graphics = kGraphicsSize, std::size_t page = kStaticSize)
      : suffix(simfeed::testing::UniqueSuffix(test)) {
    const PageNames names = PageNames::WithSuffix(suffix);
    for (const auto& [name, size] :
         {std::pair{names.Static, page}, {names.Physics, physics}, {names.Graphics, graphics}}) {
      auto shm = simfeed::ShmWriter::Create(name, size);
      EXPECT_TRUE(shm) << shm.error().Message();
      pages.push_back(std::move(*shm));
    }
  }
  // Writes the int32 at byte 4 of the graphics page, the offset ReadACGraphics reads Status from.
  void Status(std::int32_t status) { std::memcpy(pages[2].Data().data() + 4, &status, 4); }
  // Clears the 66 bytes (33 UTF-16 units) of the static page's car model text at byte 68, then
  // writes the new name, so no tail of an earlier, longer name remains behind a shorter one.
  void CarModel(std::u16string_view model) {
    std::memset(pages[0].Data().data() + 68, 0, 66);
    std::memcpy(pages[0].Data().data() + 68, model.data(), model.size() * 2);
  }
  std::string suffix;
  std::vector<simfeed::ShmWriter> pages;  // static, physics, graphics
};

TEST(ACConnectorTest, NotLiveSendsNothingButTheSessionLoopStillCachesTheStaticPage) {
  HandPages pages("notlive");
  // Status 1 is not kStatusLive, so neither loop may send, but the session loop still reads the
  // static page.
  pages.Status(1);
  pages.CarModel(u"first");
  base::ManualClock clock;
  ACConnector connector(PageNames::WithSuffix(pages.suffix), clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto telemetry = connector.ListenTelemetry(ctx);
  auto session = connector.ListenSession(ctx);
  ASSERT_TRUE(telemetry && session);
  Tick(clock, 2, 1s);
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // both ticks ended without a record
  EXPECT_FALSE((*telemetry)->TryRecv());
  EXPECT_FALSE((*session)->TryRecv());

  // The car model cached by the session loop is what telemetry carries from now on.
  pages.CarModel(u"second");
  pages.Status(kStatusLive);
  Tick(clock, 2, 20ms);
  auto batch = Receive(**telemetry);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->front().VehicleName, "first");
  cancel();
}

// Each case shrinks one page below its decode size. Both loops must log the short read and send
// nothing, except that a short physics page still lets a session record through.
TEST(ACConnectorTest, PagesTooSmallAreLoggedReadFailures) {
  struct Case {
    std::size_t physics, graphics, page;
    std::string telemetry_log, session_log;
  };
  const Case cases[] = {
      {100, kGraphicsSize, kStaticSize, "ac: physics read: short input: 100 of 580 bytes",
       "ac: physics read: short input: 100 of 580 bytes"},
      {kPhysicsSize, 200, kStaticSize, "ac: graphics read: short input: 200 of 288 bytes",
       "ac: graphics read: short input: 200 of 288 bytes"},
      {kPhysicsSize, kGraphicsSize, 600, "ac: static read: short input: 600 of 648 bytes",
       "ac: static read: short input: 600 of 648 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.telemetry_log);
    HandPages pages("small" + std::to_string(c.physics + c.graphics + c.page), c.physics,
                    c.graphics, c.page);
    // Status occupies bytes 4 to 7 of graphics, so it is written only when the page holds at least
    // 8 bytes.
    if (c.graphics >= 8) pages.Status(kStatusLive);
    // The capture spans both connectors in one case, so its match counts add up across them.
    base::log::Capture log;
    base::ManualClock clock;
    ACConnector connector(PageNames::WithSuffix(pages.suffix), clock);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto telemetry = connector.ListenTelemetry(ctx);
    ASSERT_TRUE(telemetry) << telemetry.error().Message();
    Tick(clock, 1, 20ms);
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    EXPECT_FALSE((*telemetry)->TryRecv());
    EXPECT_EQ(log.Matching(c.telemetry_log).size(), 1U);
    cancel();
    // A physics page that fails leaves the session's physics values at zero.
    base::ManualClock sclock;
    // A second connector over the same pages, with its own clock, exercises the session loop
    // alone.
    ACConnector sessions(PageNames::WithSuffix(pages.suffix), sclock);
    auto [sctx, scancel] = base::WithCancel(base::Context::Background());
    auto session = sessions.ListenSession(sctx);
    ASSERT_TRUE(session);
    Tick(sclock, 1, 1s);
    if (c.physics < kPhysicsSize) {
      auto s = Receive(**session);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->AmbientTemp, 0);
    } else {
      ASSERT_TRUE(sclock.BlockUntilWaiters(1));
      EXPECT_FALSE((*session)->TryRecv());
    }
    // Two matches are expected: the telemetry connector's line from above plus the session
    // connector's, because both read the same short page.
    EXPECT_EQ(log.Matching(c.session_log).size(), 2U);
    scancel();
  }
}

// With no pages under this suffix, the first listen fails, and the error names the static page's
// mapping.
TEST(ACConnectorTest, MissingPagesFailTheStart) {
  const std::string suffix = simfeed::testing::UniqueSuffix("missing");
  const int threads = Threads();
  ACConnector connector(PageNames::WithSuffix(suffix), base::SystemClock());
  auto telemetry = connector.ListenTelemetry(base::Context::Background());
  ASSERT_FALSE(telemetry);
  EXPECT_EQ(telemetry.error().Message(),
            "ac: map page Local\\acpmf_static" + suffix +
                ": open file mapping \"Local\\\\acpmf_static" + suffix +
                "\": OpenFileMappingW failed (No such file or directory)");
  // Two of three pages present: still a failed start, and nothing stays mapped.
  HandPages pages("partial");
  // Drops the graphics page, the last of the three.
  pages.pages.pop_back();
  ACConnector partial(PageNames::WithSuffix(pages.suffix), base::SystemClock());
  // Mappings are counted before the call, so any page a failed start left mapped would raise the
  // count.
  const int mapped = MappingsOf(pages.suffix);
  auto session = partial.ListenSession(base::Context::Background());
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(), HasSubstr("ac: map page Local\\acpmf_graphics"));
  EXPECT_EQ(MappingsOf(pages.suffix), mapped);
  EXPECT_EQ(Threads(), threads);
}

// Two first calls from two threads must map the pages once, cancelling must unmap them and end the
// threads, and a later call must start the connector again.
TEST(ACConnectorTest, ConcurrentFirstCallsStartOnceAndCancelFreesEverything) {
  Feed feed("lifecycle");
  feed.Run(100);
  const int published = MappingsOf(feed.suffix);
  const int threads = Threads();
  {
    base::ManualClock clock;
    ACConnector connector(PageNames::WithSuffix(feed.suffix), clock);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The latch releases both threads together, so the two first calls overlap.
    std::latch go(2);
    // Both results start as failures, so a thread that never assigns makes the assert below fail.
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
    ASSERT_TRUE(telemetry && session);
    // Exactly three more mappings means one set of static, physics and graphics pages, not one set
    // per call.
    EXPECT_EQ(MappingsOf(feed.suffix), published + 3);

    // Both loops gather and then wait for a consumer that never comes; cancelling ends them.
    Tick(clock, 2, 1s);
    cancel();
    // Teardown after cancel is not immediate, so the count is polled until it returns to the
    // published level.
    EXPECT_TRUE(Eventually([&] { return MappingsOf(feed.suffix) == published; }));
    EXPECT_FALSE((*telemetry)->TryRecv());

    // The emulator runs on; a later call starts the connector again.
    feed.Run(10);
    auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
    auto again = connector.ListenTelemetry(ctx2);
    ASSERT_TRUE(again);
    Tick(clock, 1, 20ms);
    EXPECT_TRUE(Receive(**again));
  }
  // Leaving the block destroys the connector, and it must leave no mapping or thread behind.
  EXPECT_EQ(MappingsOf(feed.suffix), published);
  EXPECT_EQ(Threads(), threads);

  // A new connector over pages that outlived the previous one must still deliver.
  base::ManualClock clock;
  ACConnector fresh(PageNames::WithSuffix(feed.suffix), clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto session = fresh.ListenSession(ctx);
  ASSERT_TRUE(session);
  Tick(clock, 1, 1s);
  EXPECT_TRUE(Receive(**session));
  cancel();
}

// kModeOffline changes both the server name and the game type; with no player name written, the
// name part is local.
TEST(ACConnectorTest, OfflineModeNamesTheSessionSinglePlayer) {
  HandPages pages("offline");
  pages.Status(kStatusLive);
  base::ManualClock clock;
  ACConnector connector(PageNames::WithSuffix(pages.suffix), clock, {.Mode = kModeOffline});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto session = connector.ListenSession(ctx);
  ASSERT_TRUE(session);
  Tick(clock, 1, 1s);
  auto s = Receive(**session);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ServerName, "ac:sp:local");
  EXPECT_EQ(s->GameType, "ac_offline");
  cancel();
}

}  // namespace
}  // namespace stintra::connectors::ac
