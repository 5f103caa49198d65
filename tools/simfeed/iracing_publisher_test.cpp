/*
 * Tests the iRacing publisher by reading its mapping through a separate view, using only the
 * header and table offsets of the published layout rather than the writer's layout tables. A
 * Fixture builds an eight-car race on a manual clock with car 1 as player and a per-test mapping
 * name, then steps it. The tests check the header values, the variable types and alignment, the
 * values in the newest tick, buffer rotation, the session text and its update counter, the cleared
 * status on destruction and the car limit.
 */
#include "simfeed/iracing_publisher.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "base/clock.h"
#include "simfeed/byte_io.h"
#include "simfeed/shm_view_for_test.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;
using View = std::span<const std::byte>;

// A minimal reading of the mapping by its published layout, independent of the writer's tables.
struct Var {
  // The type codes follow VarType: 1 bool, 2 int, 3 bit field, 4 float and 5 double.
  int type, offset, count;
};

std::map<std::string, Var> ReadVars(View m) {
  std::map<std::string, Var> vars;
  // NumVars is at offset 24 and VarHeaderOffset at 28. Each entry is 144 bytes, with the name at
  // offset 16, up to 32 bytes and not necessarily terminated.
  const int n = Get<std::int32_t>(m, 24);
  const int at = Get<std::int32_t>(m, 28);
  for (int i = 0; i < n; ++i) {
    const std::size_t h = static_cast<std::size_t>(at + 144 * i);
    const char* name = reinterpret_cast<const char*>(m.data() + h + 16);
    vars[std::string(name, strnlen(name, 32))] = {
        Get<std::int32_t>(m, h), Get<std::int32_t>(m, h + 4), Get<std::int32_t>(m, h + 8)};
  }
  return vars;
}

// Offset of the tick buffer with the greatest tick count.
std::size_t LatestBuffer(View m, int* tick = nullptr) {
  // With no buffers, it returns offset 0 and reports a tick of -1.
  int best = -1;
  std::size_t offset = 0;
  // NumBuf is at 32, and each 16-byte buffer entry from 48 holds the tick count followed by the
  // buffer offset.
  for (int k = 0; k < Get<std::int32_t>(m, 32); ++k) {
    const int t = Get<std::int32_t>(m, 48 + 16 * static_cast<std::size_t>(k));
    if (t > best) {
      best = t;
      offset =
          static_cast<std::size_t>(Get<std::int32_t>(m, 52 + 16 * static_cast<std::size_t>(k)));
    }
  }
  if (tick != nullptr) *tick = best;
  return offset;
}

// SessionInfoOffset is at 20 and SessionInfoLen at 16. The length bounds the scan when no
// terminator is found.
std::string SessionText(View m) {
  const char* p = reinterpret_cast<const char*>(m.data() + Get<std::int32_t>(m, 20));
  return std::string(p, strnlen(p, static_cast<std::size_t>(Get<std::int32_t>(m, 16))));
}

struct Fixture {
  explicit Fixture(std::string_view test, int cars = 8) {
    FeedOptions options;
    options.race.cars = cars;
    options.race.seed = 3;
    options.race.laps = 5;
    options.time_scale = 40;
    options.clock = &clock;
    // A unique suffix per test keeps the tests' mappings from colliding.
    options.name_suffix = testing::UniqueSuffix(test);
    auto created = IRacingPublisher::Create(options, {.player = 1});
    EXPECT_TRUE(created) << created.error().Message();
    publisher = std::move(*created);
    // The view opens the mapping by name, separately from the writer.
    view = std::make_unique<testing::ShmView>(publisher->Names().front());
  }
  View Map() const { return view->Bytes(); }

  base::ManualClock clock;
  std::unique_ptr<IRacingPublisher> publisher;
  std::unique_ptr<testing::ShmView> view;
};

TEST(IRacingPublisherTest, HeaderDescribesTheMapping) {
  Fixture f("header");
  f.publisher->Step(0s);
  const View m = f.Map();
  // This equals kMappingSize, 0x123000.
  EXPECT_EQ(m.size(), 1191936U);
  EXPECT_EQ(f.publisher->Names().front(),
            "Local\\IRSDKMemMapFileName" + testing::UniqueSuffix("header"));
  EXPECT_EQ(Get<std::int32_t>(m, 0), 2);      // version
  EXPECT_EQ(Get<std::int32_t>(m, 4) & 1, 1);  // connected
  EXPECT_EQ(Get<std::int32_t>(m, 8), 60);     // tick rate
  // SessionInfoUpdate is 1 after the first step, since the header starts it at 0 and the first
  // session write bumps it.
  EXPECT_EQ(Get<std::int32_t>(m, 12), 1);     // session text written once
  EXPECT_EQ(Get<std::int32_t>(m, 24), static_cast<int>(f.publisher->VarTable().size()));
  EXPECT_EQ(Get<std::int32_t>(m, 32), 3);  // tick buffers
  const int buf_len = Get<std::int32_t>(m, 36);
  for (std::size_t k = 0; k < 3; ++k) {
    const int offset = Get<std::int32_t>(m, 52 + 16 * k);
    // Every advertised buffer must lie fully inside the mapping.
    EXPECT_LE(static_cast<std::size_t>(offset + buf_len), m.size());
  }
}

TEST(IRacingPublisherTest, VariableTableCarriesTypesAndCounts) {
  Fixture f("vars");
  const auto vars = ReadVars(f.Map());
  // Offsets are left at -1 here because only types and counts are compared. Offsets are checked
  // for alignment and fit instead.
  const std::pair<const char*, Var> expected[] = {
      {"SessionTime", {5, -1, 1}},       {"SessionNum", {2, -1, 1}},
      {"PlayerCarIdx", {2, -1, 1}},      {"OnPitRoad", {1, -1, 1}},
      {"EngineWarnings", {3, -1, 1}},    {"LapDistPct", {4, -1, 1}},
      {"CarIdxPosition", {2, -1, 64}},   {"CarIdxOnPitRoad", {1, -1, 64}},
      {"CarIdxF2Time", {4, -1, 64}},     {"RRwearM", {4, -1, 1}},
      {"SessionTimeRemain", {5, -1, 1}}, {"TrackWetness", {2, -1, 1}},
  };
  const int buf_len = Get<std::int32_t>(f.Map(), 36);
  for (const auto& [name, want] : expected) {
    ASSERT_TRUE(vars.contains(name)) << name;
    const Var& v = vars.at(name);
    EXPECT_EQ(v.type, want.type) << name;
    EXPECT_EQ(v.count, want.count) << name;
    // This mirrors ElementSize: 1 byte for char and bool, 8 for double and 4 otherwise.
    const int size = v.type <= 1 ? 1 : (v.type == 5 ? 8 : 4);
    EXPECT_EQ(v.offset % size, 0) << name;
    EXPECT_LE(v.offset + size * v.count, buf_len) << name;
  }
}

TEST(IRacingPublisherTest, NewestTickHoldsTheModel) {
  Fixture f("tick");
  // 600 steps of 1/60 s are expected to yield exactly 600 ticks.
  for (int i = 0; i < 600; ++i) {
    f.publisher->Step(std::chrono::nanoseconds(1s) / 60);
  }
  const View m = f.Map();
  const auto vars = ReadVars(m);
  int tick = 0;
  const std::size_t buf = LatestBuffer(m, &tick);
  const RaceSnapshot truth = f.publisher->Truth();
  auto at = [&](const char* name, int index = 0) {
    const Var& v = vars.at(name);
    const int size = v.type <= 1 ? 1 : (v.type == 5 ? 8 : 4);
    // Array element index sits index element sizes past the slot's offset in the newest buffer.
    return buf + static_cast<std::size_t>(v.offset + index * size);
  };
  EXPECT_EQ(tick, 600);
  EXPECT_DOUBLE_EQ(Get<double>(m, at("SessionTime")), truth.session.time);
  EXPECT_EQ(Get<std::int32_t>(m, at("PlayerCarIdx")), 2);  // car 1 behind the pace car
  EXPECT_FLOAT_EQ(Get<float>(m, at("Speed")), static_cast<float>(truth.cars[1].speed));
  EXPECT_EQ(Get<std::int32_t>(m, at("Gear")), truth.cars[1].gear);
  EXPECT_EQ(Get<std::int32_t>(m, at("CarIdxTrackSurface", 0)), -1);  // the pace car is away
  for (int car = 0; car < 8; ++car) {
    // Model car n occupies slot n + 1, behind the pace car.
    EXPECT_EQ(Get<std::int32_t>(m, at("CarIdxLapCompleted", car + 1)),
              truth.timing[static_cast<std::size_t>(car)].laps);
    EXPECT_EQ(Get<std::int32_t>(m, at("CarIdxPosition", car + 1)),
              truth.timing[static_cast<std::size_t>(car)].place);
  }
}

TEST(IRacingPublisherTest, TicksRotateOverTheBuffers) {
  Fixture f("rotate");
  const View m = f.Map();
  std::vector<int> ticks;
  for (int i = 0; i < 4; ++i) {
    // The first step of zero time publishes tick 1 into buffer 0, and the next three publish ticks
    // 2, 3 and 4.
    f.publisher->Step(i == 0 ? 0ns : std::chrono::nanoseconds(1s) / 60);
    ticks.clear();
    for (std::size_t k = 0; k < 3; ++k) {
      ticks.push_back(Get<std::int32_t>(m, 48 + 16 * k));
    }
  }
  EXPECT_EQ(ticks, (std::vector<int>{4, 2, 3}));  // the fourth tick replaced the oldest
}

TEST(IRacingPublisherTest, SessionTextParsesAndIsRewrittenOnlyWhenItChanges) {
  Fixture f("yaml");
  f.publisher->Step(0s);
  const View m = f.Map();
  YAML::Node doc = YAML::Load(SessionText(m));
  EXPECT_EQ(doc["DriverInfo"]["DriverCarIdx"].as<int>(), 2);
  // This counts eight race cars plus the pace car listed first, so model entrant 2 is entry 3.
  EXPECT_EQ(doc["DriverInfo"]["Drivers"].size(), 9U);
  EXPECT_EQ(doc["DriverInfo"]["Drivers"][0]["CarIsPaceCar"].as<int>(), 1);
  EXPECT_EQ(doc["DriverInfo"]["Drivers"][3]["UserName"].as<std::string>(),
            f.publisher->Model().Entrants()[2].name);
  // The race is the third listed session, with the fixture's five laps.
  EXPECT_EQ(doc["SessionInfo"]["Sessions"][2]["SessionLaps"].as<std::string>(), "5");
  EXPECT_EQ(doc["SplitTimeInfo"]["Sectors"].size(), 3U);
  const std::string length = doc["WeekendInfo"]["TrackLength"].as<std::string>();
  // The length is printed with two decimals, so the tolerance allows for rounding.
  EXPECT_NEAR(std::stod(length), f.publisher->Model().GetTrack().Length() / 1000, 0.006);
  EXPECT_TRUE(length.ends_with(" km"));

  // Nothing changes during the countdown; the counter moves with the first completed lap.
  f.publisher->Step(1s);
  EXPECT_EQ(Get<std::int32_t>(m, 12), 1);
  int update = 1;
  // The loop steps one second at a time until the counter moves, for up to 20 seconds.
  for (int second = 0; second < 20 && update == 1; ++second) {
    f.publisher->Step(1s);
    update = Get<std::int32_t>(m, 12);
  }
  EXPECT_EQ(update, 2);
  EXPECT_EQ(SessionText(m), f.publisher->SessionText());
}

TEST(IRacingPublisherTest, ClearsTheConnectedBitOnTheWayOut) {
  auto f = std::make_unique<Fixture>("status");
  // This second view is opened before the publisher is destroyed, so the mapping can still be read
  // after the reset.
  testing::ShmView reader(f->publisher->Names().front());
  f->publisher->Step(0s);
  EXPECT_EQ(Get<std::int32_t>(reader.Bytes(), 4) & 1, 1);
  f.reset();
  EXPECT_EQ(Get<std::int32_t>(reader.Bytes(), 4) & 1, 0);
}

TEST(IRacingPublisherTest, TakesAtMostSixtyThreeRaceCars) {
  Fixture f("cars", 128);
  // The requested 128 cars are clamped to 63.
  EXPECT_EQ(f.publisher->Model().Cars(), 63);
}

}  // namespace
}  // namespace stintra::simfeed
