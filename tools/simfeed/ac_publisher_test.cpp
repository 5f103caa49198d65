/*
 * Exercises the Assetto Corsa shared-memory publisher by opening its three pages with a separate
 * test reader and checking fields at fixed byte offsets against the race model. Each test builds a
 * Fixture, which creates the publisher on a manual clock and maps the pages by the names the
 * publisher reports. A Step or WriteFrame call has to come before any read so that the pages hold
 * data.
 */
#include "simfeed/ac_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "simfeed/byte_io.h"
#include "simfeed/shm_view_for_test.h"
#include "simfeed/text.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;
using View = std::span<const std::byte>;

// Collects up to `units` 16-bit code units starting at `offset`, two bytes apart, and stops at the
// first zero, so a 33-unit field holding "gp" yields just u"gp".
std::u16string Wide(View m, std::size_t offset, std::size_t units) {
  std::u16string out;
  for (std::size_t i = 0; i < units; ++i) {
    const auto u = Get<std::uint16_t>(m, offset + 2 * i);
    if (u == 0) break;
    out.push_back(static_cast<char16_t>(u));
  }
  return out;
}

struct Fixture {
  // The unique suffix keeps each test's page names apart, so tests running at the same time never
  // map each other's pages; player defaults to 1, the car the live-page test reads back.
  explicit Fixture(std::string_view test, int player = 1) {
    FeedOptions options;
    options.race.cars = 5;
    options.race.seed = 11;
    options.race.unicode_names = true;
    options.time_scale = 25;
    options.clock = &clock;
    options.name_suffix = testing::UniqueSuffix(test);
    auto created = AcPublisher::Create(options, {.player = player});
    EXPECT_TRUE(created) << created.error().Message();
    publisher = std::move(*created);
    // The names come back as physics, graphics, static, the same order as the Page enum.
    const auto names = publisher->Names();
    physics = std::make_unique<testing::ShmView>(names[0]);
    graphics = std::make_unique<testing::ShmView>(names[1]);
    statics = std::make_unique<testing::ShmView>(names[2]);
  }
  base::ManualClock clock;
  std::unique_ptr<AcPublisher> publisher;
  std::unique_ptr<testing::ShmView> physics, graphics, statics;
};

TEST(AcPublisherTest, PagesUseTheSimulatorsNames) {
  Fixture f("names");
  const std::string suffix = testing::UniqueSuffix("names");
  EXPECT_EQ(f.publisher->Names(), (std::vector<std::string>{"Local\\acpmf_physics" + suffix,
                                                            "Local\\acpmf_graphics" + suffix,
                                                            "Local\\acpmf_static" + suffix}));
  EXPECT_TRUE(f.physics->Ok() && f.graphics->Ok() && f.statics->Ok());
}

TEST(AcPublisherTest, StaticPageTextsSitAtTheirOffsetsInUtf16) {
  Fixture f("static");
  // A zero step at the start writes the static page, which the test then reads without advancing
  // the clock.
  f.publisher->Step(0s);
  const View m = f.statics->Bytes();
  const Entrant& e = f.publisher->Model().Entrants()[1];
  ASSERT_EQ(e.first_name, "J\u00fcrgen");  // a name outside ASCII
  EXPECT_EQ(Wide(m, 68, 33), ToUtf16(e.model));
  EXPECT_EQ(Wide(m, 134, 33), u"simfeed_ring");
  EXPECT_EQ(Wide(m, 200, 33), u"J\u00fcrgen");
  EXPECT_EQ(Wide(m, 266, 33), ToUtf16(e.last_name));
  EXPECT_EQ(Get<std::int32_t>(m, 412), static_cast<int>(e.max_rpm));
  EXPECT_FLOAT_EQ(Get<float>(m, 416), static_cast<float>(e.fuel_capacity));
  EXPECT_FLOAT_EQ(Get<float>(m, 520), static_cast<float>(f.publisher->Model().GetTrack().Length()));
  EXPECT_EQ(Wide(m, 524, 15), u"gp");
  EXPECT_EQ(Get<std::int32_t>(m, 560), 0);
  EXPECT_EQ(Wide(m, 568, 33), ToUtf16(e.skin));
  // This is integer division, so a 20-lap race expects 13.
  EXPECT_EQ(Get<std::int32_t>(m, 644), f.publisher->Model().Options().laps * 2 / 3);
}

TEST(AcPublisherTest, PhysicsAndGraphicsFollowThePlayersCar) {
  Fixture f("live");
  // 2000 steps of 3 ms make 6 s on the manual clock, and with time_scale 25 that becomes the race
  // time noted below.
  for (int i = 0; i < 2000; ++i) {
    f.publisher->Step(3ms);  // 150 s of racing
  }
  // Writes the pages from the current state so they match the Truth() taken just after.
  f.publisher->WriteFrame();
  const RaceSnapshot truth = f.publisher->Truth();
  // Index 1 because the fixture's player is car 1.
  const CarSample& car = truth.cars[1];
  const CarTiming& timing = truth.timing[1];
  const View p = f.physics->Bytes();
  const View g = f.graphics->Bytes();
  EXPECT_EQ(Get<std::int32_t>(p, 16), car.gear + 1);  // 0 reverse, 1 neutral
  EXPECT_EQ(Get<std::int32_t>(p, 20), static_cast<int>(std::lround(car.rpm)));
  EXPECT_FLOAT_EQ(Get<float>(p, 4), static_cast<float>(car.throttle));
  EXPECT_FLOAT_EQ(Get<float>(p, 576), static_cast<float>(car.speed));
  EXPECT_FLOAT_EQ(Get<float>(p, 208), static_cast<float>(car.yaw));
  EXPECT_EQ(Get<std::int32_t>(g, 4), 2);  // live
  EXPECT_EQ(Get<std::int32_t>(g, 132), timing.laps);
  EXPECT_EQ(Get<std::int32_t>(g, 136), timing.place);
  EXPECT_FLOAT_EQ(Get<float>(g, 252), static_cast<float>(car.pos.x));
  EXPECT_FLOAT_EQ(Get<float>(g, 260), static_cast<float>(car.pos.z));
  EXPECT_EQ(Get<std::int32_t>(g, 164), car.sector);
  EXPECT_GT(Get<std::int32_t>(g, 148), 0);  // a best lap by now
}

TEST(AcPublisherTest, ReportsOffWhenClosing) {
  auto f = std::make_unique<Fixture>("off");
  // The reader maps the graphics page on its own, so it can still read the page after the
  // publisher is destroyed.
  testing::ShmView reader(f->publisher->Names()[1]);
  f->publisher->Step(0s);
  EXPECT_EQ(Get<std::int32_t>(reader.Bytes(), 4), 2);
  // Destroying the fixture runs the publisher's destructor, which sets the status back to 0 before
  // releasing the pages.
  f.reset();
  EXPECT_EQ(Get<std::int32_t>(reader.Bytes(), 4), 0);
}

}  // namespace
}  // namespace stintra::simfeed
