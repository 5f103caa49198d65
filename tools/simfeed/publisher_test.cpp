#include "simfeed/publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "simfeed/rf2_publisher.h"
#include "simfeed/shm_view_for_test.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Rf2Publisher> Make(base::Clock& clock, std::string_view test, double scale = 1) {
  FeedOptions options;
  options.race.cars = 2;
  options.time_scale = scale;
  options.clock = &clock;
  options.name_suffix = testing::UniqueSuffix(test);
  auto created = Rf2Publisher::Create(options);
  EXPECT_TRUE(created) << created.error().Message();
  return std::move(*created);
}

TEST(PublisherTest, ALongStepWritesEachDueStreamOnceAndMovesTheModelByTheScale) {
  base::ManualClock clock;
  auto p = Make(clock, "long-step", 30);
  p->Step(0ms);
  p->Step(100ms);  // five telemetry periods
  EXPECT_EQ(p->LastStamp("telemetry")->sequence, 2U);
  EXPECT_EQ(p->LastStamp("scoring")->sequence, 1U);
  EXPECT_DOUBLE_EQ(p->FeedTime(), 3.0);
  p->Step(100ms);  // the scoring period has now come round
  EXPECT_EQ(p->LastStamp("scoring")->sequence, 2U);
  EXPECT_FALSE(p->LastStamp("no such stream"));
}

TEST(PublisherTest, RunWritesOnTheClocksTicksUntilCancelled) {
  base::ManualClock clock;
  auto p = Make(clock, "run");
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t telemetry = 0;
  p->SetStampSink([&](const SampleStamp& s) {
    if (s.stream != "telemetry") return;
    std::lock_guard lock(mu);
    telemetry = s.sequence;
    cv.notify_all();
  });
  auto wait_for = [&](std::uint64_t sequence) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return telemetry >= sequence; });
  };

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  tasks.Go("publisher", [&, ctx = ctx] { EXPECT_TRUE(p->Run(ctx)); });
  ASSERT_TRUE(wait_for(1));  // everything is written at once
  for (std::uint64_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(20ms);
    ASSERT_TRUE(wait_for(n));
  }
  cancel();
  tasks.Wait();
}

}  // namespace
}  // namespace stintra::simfeed
