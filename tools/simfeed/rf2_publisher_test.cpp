/*
 * Exercises Rf2Publisher end to end: each test builds a publisher through Fixture with a manual
 * clock, six cars by default and a per-process name suffix, advances it with Step, then reads the
 * published bytes back. The bytes come either through an independent read-only ShmView mapping or
 * through the publisher's own View, and are checked at fixed offsets with Get and Text. The
 * expected values come from the publisher's Truth snapshot and Model, so the tests check layout
 * and copying, not the simulation itself. Torn-write tests read the two counters at offsets 0 and
 * 4 to see whether a write is complete.
 */
#include "simfeed/rf2_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "simfeed/byte_io.h"
#include "simfeed/shm_view_for_test.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;
using Buffer = Rf2Publisher::Buffer;

// Offsets below are the plug-in's published ones, written out rather than taken from the
// emulator's own tables.
constexpr std::size_t kTelemetryVehicles = 16;
constexpr std::size_t kVehicleTelemetrySize = 1888;
constexpr std::size_t kScoringVehicles = 560;
constexpr std::size_t kVehicleScoringSize = 584;

// Reads a fixed-width text field: it stops at the first NUL or after `cap` bytes, whichever comes
// first, so a field filled to its width without a terminator still gives a bounded string.
std::string Text(std::span<const std::byte> bytes, std::size_t offset, std::size_t cap) {
  const char* p = reinterpret_cast<const char*>(bytes.data() + offset);
  return std::string(p, strnlen(p, cap));
}

// With time_scale 20, each 20 ms Step advances session time by 0.4 s. The unique suffix keeps
// these objects apart from those of other test processes running at the same time.
struct Fixture {
  explicit Fixture(std::string_view test, Rf2Options rf2 = {}, int cars = 6) {
    FeedOptions options;
    options.race.cars = cars;
    options.race.seed = 7;
    options.time_scale = 20;
    options.clock = &clock;
    options.name_suffix = testing::UniqueSuffix(test);
    suffix = *options.name_suffix;
    auto created = Rf2Publisher::Create(options, std::move(rf2));
    // EXPECT rather than ASSERT, because a constructor cannot return early; a failed Create still
    // reaches the dereference below.
    EXPECT_TRUE(created) << created.error().Message();
    publisher = std::move(*created);
  }
  base::ManualClock clock;
  std::string suffix;
  std::unique_ptr<Rf2Publisher> publisher;
};

TEST(Rf2PublisherTest, PublishesFourBuffersUnderTheNameAndSuffix) {
  Fixture f("names");
  f.publisher->Step(0s);
  // Sizes are the full mapped object sizes, and are compared exactly.
  const std::pair<const char*, std::size_t> expected[] = {
      {"$rFactor2SMMP_Telemetry$", 241680},
      {"$rFactor2SMMP_Scoring$", 75312},
      {"$rFactor2SMMP_Extended$", 10152},
      {"$rFactor2SMMP_Weather$", 632},
  };
  for (const auto& [name, size] : expected) {
    testing::ShmView view(name + f.suffix);
    ASSERT_TRUE(view.Ok()) << name;
    EXPECT_EQ(view.Bytes().size(), size) << name;
  }
}

TEST(Rf2PublisherTest, ObjectsAreRemovedWithThePublisher) {
  std::string name;
  {
    Fixture f("removed");
    name = f.publisher->Names().front();
    EXPECT_TRUE(testing::ShmView(name).Ok());
  }
  // ShmView never unlinks, so this only passes if destroying the publisher removed the objects.
  EXPECT_FALSE(testing::ShmView(name).Ok());
}

TEST(Rf2PublisherTest, BuffersHoldTheModelAtThePublishedOffsets) {
  Fixture f("values", {.game_mode = rf2::GameMode::kSinglePlayer, .player = 2});
  for (int i = 0; i < 1000; ++i) {
    f.publisher->Step(20ms);  // 400 s of racing
  }
  f.publisher->WriteFrame();
  const RaceSnapshot truth = f.publisher->Truth();
  const auto& entrants = f.publisher->Model().Entrants();
  testing::ShmView telemetry(f.publisher->Names()[0]);
  testing::ShmView scoring(f.publisher->Names()[1]);
  testing::ShmView extended(f.publisher->Names()[2]);
  testing::ShmView weather(f.publisher->Names()[3]);
  const auto t = telemetry.Bytes();
  const auto s = scoring.Bytes();

  // Telemetry counters occupy offsets 0 and 4, and the vehicle count follows at 12.
  EXPECT_EQ(Get<std::int32_t>(t, 12), 6);
  // Scoring session fields are addressed as 12 plus their offset inside the session block; 104 is
  // the vehicle count and 116 the player name.
  EXPECT_EQ(Get<std::int32_t>(s, 12 + 104), 6);
  EXPECT_EQ(Text(s, 12 + 116, 32), entrants[2].name);
  EXPECT_EQ(Get<std::uint8_t>(s, 12 + 284), 0);  // single player
  EXPECT_DOUBLE_EQ(Get<double>(s, 12 + 68), truth.session.time);
  EXPECT_DOUBLE_EQ(Get<double>(s, 12 + 88), f.publisher->Model().GetTrack().Length());
  for (std::size_t i = 0; i < 6; ++i) {
    // Vehicle i lies at a fixed stride after the start of its array; for example, telemetry
    // vehicle 2 starts at 16 + 2 * 1888 = 3792.
    const std::size_t v = kTelemetryVehicles + i * kVehicleTelemetrySize;
    const std::size_t sv = kScoringVehicles + i * kVehicleScoringSize;
    const CarSample& car = truth.cars[i];
    const CarTiming& timing = truth.timing[i];
    EXPECT_EQ(Get<std::int32_t>(t, v), entrants[i].id);
    EXPECT_EQ(Text(t, v + 32, 64), entrants[i].vehicle);
    EXPECT_DOUBLE_EQ(Get<double>(t, v + 160), car.pos.x);
    EXPECT_DOUBLE_EQ(Get<double>(t, v + 176), car.pos.z);
    EXPECT_EQ(Get<std::int32_t>(t, v + 352), car.gear);
    EXPECT_DOUBLE_EQ(Get<double>(t, v + 356), car.rpm);
    EXPECT_DOUBLE_EQ(Get<double>(t, v + 524), car.fuel);
    // The top bit is masked off before the comparison, so only the low 31 bits must equal the
    // model's sector.
    EXPECT_EQ(Get<std::uint32_t>(t, v + 600) & 0x7FFFFFFF, static_cast<std::uint32_t>(car.sector));
    // The model keeps tyre temperatures in Celsius, and the buffer holds Kelvin, hence the 273.15
    // offset.
    EXPECT_NEAR(Get<double>(t, v + 848 + 128), car.wheels[0].tyre_temp_c[0] + 273.15, 1e-9);
    EXPECT_EQ(Text(s, sv + 4, 32), entrants[i].name);
    EXPECT_EQ(Get<std::int16_t>(s, sv + 100), timing.laps);
    EXPECT_EQ(Get<std::uint8_t>(s, sv + 199), timing.place);
    EXPECT_EQ(Text(s, sv + 200, 32), entrants[i].car_class);
    // A car without a timed lap must read -1 rather than 0.
    EXPECT_DOUBLE_EQ(Get<double>(s, sv + 144), timing.best_lap > 0 ? timing.best_lap : -1.0);
    EXPECT_EQ(Get<std::uint8_t>(s, sv + 196), i == 2 ? 1 : 0);  // IsPlayer
  }
  EXPECT_EQ(Text(extended.Bytes(), 8, 12), "3.7.15.1");
  EXPECT_EQ(Get<std::uint8_t>(extended.Bytes(), 8259), 1);  // the session has started
  EXPECT_NE(Text(extended.Bytes(), 9452, 128), "");
  // Compared as a float in m/s, converted from 80 km/h.
  EXPECT_NEAR(Get<float>(extended.Bytes(), 9716), 80.0 / 3.6, 1e-4);
  EXPECT_DOUBLE_EQ(Get<double>(weather.Bytes(), 96), truth.session.cloudiness);
}

TEST(Rf2PublisherTest, GameModeDecidesServerFieldsAndTelemetryDetail) {
  struct Case {
    rf2::GameMode mode;
    bool has_player;
    bool has_server;
    bool full_detail;
  };
  // Columns: mode, player name present, server name present, telemetry carries full detail.
  const Case cases[] = {
      {rf2::GameMode::kSinglePlayer, true, false, true},
      {rf2::GameMode::kServer, false, true, false},
      {rf2::GameMode::kClient, true, true, true},
      {rf2::GameMode::kServerAndClient, true, true, false},
  };
  for (const Case& c : cases) {
    // Each mode gets its own suffix, so no case can read objects left by another.
    Fixture f("mode" + std::to_string(static_cast<int>(c.mode)), {.game_mode = c.mode});
    for (int i = 0; i < 300; ++i) {
      f.publisher->Step(20ms);
    }
    const auto t = f.publisher->View(Buffer::kTelemetry);
    const auto s = f.publisher->View(Buffer::kScoring);
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(Get<std::uint8_t>(s, 12 + 284), static_cast<std::uint8_t>(c.mode));
    EXPECT_EQ(!Text(s, 12 + 116, 32).empty(), c.has_player);
    EXPECT_EQ(!Text(s, 12 + 296, 32).empty(), c.has_server);
    // Offsets here address the first vehicle; a zero water temperature marks reduced detail, while
    // rpm must stay positive.
    EXPECT_EQ(Get<double>(t, kTelemetryVehicles + 364) > 0, c.full_detail);  // water temperature
    EXPECT_GT(Get<double>(t, kTelemetryVehicles + 356), 0);                  // rpm in every mode
  }
}

TEST(Rf2PublisherTest, TornWritesLeaveTheCountersApartForTheHoldPeriods) {
  Fixture f("torn", {.torn_writes = true, .torn_every = 3, .torn_hold = 2}, 4);
  // Telemetry writes every 20 ms: writes 1 and 2 complete, 3 is torn and held over two
  // periods, finished on the third, then 4 and 5 complete and 6 is torn again.
  struct Expect {
    std::uint32_t begin, end;
  };
  // Pairs are {begin, end} after each step. While a torn write is held, no new write starts, so
  // the step that finishes write 3 shows {3, 3} instead of moving on to 4.
  const Expect steps[] = {{1, 1}, {2, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 5}};
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    // The first step is 0 ms, so the first write happens at session time zero.
    f.publisher->Step(k == 0 ? 0ms : 20ms);
    const auto t = f.publisher->View(Buffer::kTelemetry);
    EXPECT_EQ(Get<std::uint32_t>(t, 0), steps[k].begin) << "step " << k;
    EXPECT_EQ(Get<std::uint32_t>(t, 4), steps[k].end) << "step " << k;
  }
}

TEST(Rf2PublisherTest, ATornWriteHasOnlyPartOfItsBody) {
  // With torn_every 1 the very first telemetry write is torn; vehicle 0 and the header are already
  // written, but vehicle 3 still holds the zeroes from creation.
  Fixture f("torn-body", {.torn_writes = true, .torn_every = 1, .torn_hold = 1}, 4);
  f.publisher->Step(0ms);
  // `t` is reused after later steps, so the test relies on View returning a span over the live
  // buffer rather than a copy.
  const auto t = f.publisher->View(Buffer::kTelemetry);
  EXPECT_NE(Get<std::uint32_t>(t, 0), Get<std::uint32_t>(t, 4));
  EXPECT_EQ(Get<std::int32_t>(t, 12), 4);
  EXPECT_EQ(Text(t, kTelemetryVehicles + 32, 64), f.publisher->Model().Entrants()[0].vehicle);
  EXPECT_EQ(Text(t, kTelemetryVehicles + 3 * kVehicleTelemetrySize + 32, 64), "");
  f.publisher->Step(20ms);  // held
  f.publisher->Step(20ms);  // finished
  // Hold 1 means one held step, and the next step completes the write and equalises the counters.
  EXPECT_EQ(Get<std::uint32_t>(t, 0), Get<std::uint32_t>(t, 4));
  EXPECT_EQ(Text(t, kTelemetryVehicles + 3 * kVehicleTelemetrySize + 32, 64),
            f.publisher->Model().Entrants()[3].vehicle);
}

TEST(Rf2PublisherTest, StampsEachCompletedWriteWithTheClock) {
  Fixture f("stamps", {}, 2);
  std::vector<SampleStamp> stamps;
  f.publisher->SetStampSink([&](const SampleStamp& s) { stamps.push_back(s); });
  f.publisher->Step(0ms);
  f.clock.Advance(20ms);
  f.publisher->Step(20ms);
  // Step(0ms) writes all four buffers; the 20 ms step only reaches telemetry's period, so one more
  // stamp arrives.
  ASSERT_EQ(stamps.size(), 5U);  // four buffers, then telemetry again
  EXPECT_EQ(stamps.back().stream, "telemetry");
  EXPECT_EQ(stamps.back().sequence, 2U);
  EXPECT_EQ(stamps.back().written, f.clock.Now());
  EXPECT_NEAR(stamps.back().session_time, 0.4, 1e-9);  // 20 ms at time scale 20
  // Scoring has not been rewritten since the first step, so its last sequence is still 1.
  EXPECT_EQ(f.publisher->LastStamp("scoring")->sequence, 1U);
}

}  // namespace
}  // namespace stintra::simfeed
