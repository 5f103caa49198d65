#include "services/event_coalescer.h"

#include <gtest/gtest.h>

#include "services/test_support.h"

namespace stintra::services {
namespace {

using nlohmann::json;
using testing::RecordingSink;
constexpr auto kInterval = std::chrono::milliseconds(100);

class EventCoalescerTest : public ::testing::Test {
 protected:
  // Lets the flusher reach its wait, then moves time on.
  void Advance(base::Duration d) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(d);
  }
  bool WaitForCount(std::size_t n) {
    return sink_.WaitFor([n](const auto& events) { return events.size() >= n; });
  }

  base::ManualClock clock_;
  RecordingSink sink_;
  EventCoalescer coalescer_{sink_, clock_, kInterval};
};

TEST_F(EventCoalescerTest, TheFirstEventPassesAtOnceAndABurstEndsWithItsLatestPayload) {
  coalescer_.Emit("a", json(1));
  ASSERT_EQ(sink_.Events().size(), 1u);
  for (int i = 2; i <= 50; ++i) {
    coalescer_.Emit("a", json(i));
  }
  EXPECT_EQ(sink_.Events().size(), 1u);
  Advance(kInterval);
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_EQ(sink_.Payloads("a"), (std::vector<json>{json(1), json(50)}));
}

TEST_F(EventCoalescerTest, NamesAreLimitedEachOnTheirOwn) {
  coalescer_.Emit("a", json(1));
  coalescer_.Emit("b", json(1));
  coalescer_.Emit("a", json(2));
  EXPECT_EQ(sink_.Names(), (std::vector<std::string>{"a", "b"}));
  Advance(kInterval);
  ASSERT_TRUE(WaitForCount(3));
  EXPECT_EQ(sink_.Payloads("a").back(), json(2));
  // Quiet for a whole interval: the next event passes at once again.
  Advance(kInterval);
  coalescer_.Emit("b", json(2));
  EXPECT_EQ(sink_.Payloads("b").size(), 2u);
}

TEST_F(EventCoalescerTest, AtMostOneEventPerIntervalUnderASteadyStream) {
  // 10 events per interval for 20 intervals.
  for (int tick = 0; tick < 200; ++tick) {
    coalescer_.Emit("a", json(tick));
    clock_.Advance(kInterval / 10);
  }
  Advance(kInterval);
  ASSERT_TRUE(sink_.WaitFor(
      [](const auto& events) { return !events.empty() && events.back().payload == json(199); }));
  EXPECT_LE(sink_.Events().size(), 22u);
}

TEST(EventCoalescerShutdownTest, AHeldEventGoesOutWhenTheCoalescerEnds) {
  base::ManualClock clock;
  RecordingSink sink;
  {
    EventCoalescer coalescer(sink, clock, kInterval);
    coalescer.Emit("a", json(1));
    coalescer.Emit("a", json(2));
  }
  EXPECT_EQ(sink.Payloads("a"), (std::vector<json>{json(1), json(2)}));
}

}  // namespace
}  // namespace stintra::services
