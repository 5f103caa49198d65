#include "services/event_coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

TEST(EventCoalescerIntervalsTest, ANameWithAnIntervalOfItsOwnWaitsForItsOwn) {
  base::ManualClock clock;
  RecordingSink sink;
  EventCoalescer coalescer(sink, clock, kInterval, {{"slow", 3 * kInterval}});
  coalescer.Emit("fast", json(1));
  coalescer.Emit("slow", json(1));
  coalescer.Emit("fast", json(2));
  coalescer.Emit("slow", json(2));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kInterval);
  ASSERT_TRUE(sink.WaitFor([](const auto& events) { return events.size() >= 3; }));
  // The flusher waits again: everything due at this time has gone out.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(sink.Payloads("fast"), (std::vector<json>{json(1), json(2)}));
  EXPECT_EQ(sink.Payloads("slow"), (std::vector<json>{json(1)}));
  clock.Advance(2 * kInterval);
  ASSERT_TRUE(sink.WaitFor([](const auto& events) { return events.size() >= 4; }));
  EXPECT_EQ(sink.Payloads("slow"), (std::vector<json>{json(1), json(2)}));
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

// Records like RecordingSink, but holds its `blockedCall`-th call (counted from 1) until released.
class GatedSink final : public EventSink {
 public:
  explicit GatedSink(int blockedCall) : blockedCall_(blockedCall) {}

  void Emit(std::string_view name, const nlohmann::json& payload) override {
    if (++calls_ == blockedCall_) {
      entered_.set_value();
      released_.get_future().wait_for(std::chrono::seconds(10));
    }
    recorded_.Emit(name, payload);
  }
  bool WaitEntered() {
    return entered_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  void Release() { released_.set_value(); }
  testing::RecordingSink& Recorded() { return recorded_; }

 private:
  const int blockedCall_;
  std::atomic<int> calls_{0};
  std::promise<void> entered_;
  std::promise<void> released_;
  testing::RecordingSink recorded_;
};

// While one payload of a name is on its way to the sink, a newer one of the same name must not
// overtake it, even when the interval has ended in the meantime: the page would keep the older.
struct OvertakeCase {
  const char* name;
  int blockedCall;       // the delivery that stalls in the sink
  int emitsBeforeStall;  // payloads 1..n emitted before the stall
};

class EventCoalescerOrderTest : public ::testing::TestWithParam<OvertakeCase> {};

TEST_P(EventCoalescerOrderTest, ANewerPayloadNeverOvertakesOneInFlight) {
  const OvertakeCase& c = GetParam();
  base::ManualClock clock;
  GatedSink sink(c.blockedCall);
  EventCoalescer coalescer(sink, clock, kInterval);

  // The first payload goes out directly; when it is the stalled one it stalls on this thread.
  std::jthread direct([&] { coalescer.Emit("a", json(1)); });
  for (int i = 2; i <= c.emitsBeforeStall; ++i) {
    direct.join();
    coalescer.Emit("a", json(i));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(kInterval);
  }
  ASSERT_TRUE(sink.WaitEntered());

  // The interval is over and the next payload comes while the stalled one is still in the sink.
  clock.Advance(kInterval);
  const int newest = c.emitsBeforeStall + 1;
  coalescer.Emit("a", json(newest));
  sink.Release();
  if (direct.joinable()) direct.join();

  ASSERT_TRUE(sink.Recorded().WaitFor(
      [&](const auto& events) { return events.size() >= static_cast<std::size_t>(newest); }));
  std::vector<json> expected;
  for (int i = 1; i <= newest; ++i) {
    expected.push_back(json(i));
  }
  EXPECT_EQ(sink.Recorded().Payloads("a"), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, EventCoalescerOrderTest,
                         ::testing::Values(OvertakeCase{"DirectEmit", 1, 1},
                                           OvertakeCase{"FlushedEmit", 2, 2}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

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
