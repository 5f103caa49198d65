/*
 * Tests ManualClock and Ticker by running the waiting code on a second thread and moving time from
 * the test thread. Sleep sets its target from Monotonic() when it is called, so each test first
 * calls BlockUntilWaiters. Advancing the clock before the other thread waits would only move that
 * thread's start, and its wait would never end. The last test uses the real clock with a deadline
 * that has already been reached.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace stintra::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepEndsOnlyWhenAdvancedPastItsTime) {
  ManualClock clock;
  const WallTime start = clock.Now();
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(Context::Background(), 5s));
    done = true;
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(4s);
  // The clock is at 4s of a 5s sleep, so the wait is still pending and the sleeper has not
  // returned.
  EXPECT_FALSE(done);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(done);
  // Now moves only with Advance, so 4s plus 1s gives exactly 5s however much real time passed.
  EXPECT_EQ(clock.Now() - start, 5s);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ManualClockTest, CancelEndsASleep) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool slept = true;
  // Copies of a context share one scope, so cancel() on the test thread reaches the copy the
  // sleeper holds.
  std::thread sleeper([&, c = ctx] { slept = clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // The clock is never advanced, so only the cancellation can end the hour-long sleep, and Sleep
  // reports it as false.
  cancel();
  sleeper.join();
  EXPECT_FALSE(slept);
}

TEST(ManualClockTest, WaitReturnsReadyWhenThePredicateHolds) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool flag = false;
  WaitOutcome outcome = WaitOutcome::kTimedOut;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    outcome = clock.WaitUntil(lock, cv, Context::Background(), clock.Monotonic() + 1h,
                              [&] { return flag; });
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  {
    // The flag is set under the same mutex the waiter holds while it evaluates its predicate, so
    // the notify below cannot be missed.
    std::lock_guard lock(mu);
    flag = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(outcome, WaitOutcome::kReady);
}

TEST(TickerTest, TicksEveryPeriodAndDropsMissedTicks) {
  ManualClock clock;
  Ticker ticker(clock, 10s);
  const Instant start = clock.Monotonic();
  std::vector<Duration> ticks;
  std::thread loop([&] {
    for (int i = 0; i < 3 && ticker.Wait(Context::Background()); ++i) {
      ticks.push_back(clock.Monotonic() - start);
    }
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(10s);  // first tick
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // 10s plus 35s puts the clock at 45s. The ticks due at 20s, 30s and 40s are dropped, one tick
  // fires at 45s, and the next is due at 55s.
  clock.Advance(35s);  // three periods late: one tick, the missed ones are dropped
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(9s);
  // At 54s the loop is still waiting for the tick due at 55s.
  EXPECT_EQ(clock.Waiters(), 1u);  // the next tick is a full period after the late one
  clock.Advance(1s);
  loop.join();
  EXPECT_EQ(ticks, (std::vector<Duration>{10s, 45s, 55s}));
}

TEST(RealClockTest, ElapsedDeadlineTimesOutAtOnce) {
  // A deadline equal to now has already been reached, so SleepUntil returns true without blocking.
  EXPECT_TRUE(SystemClock().SleepUntil(Context::Background(), SystemClock().Monotonic()));
}

}  // namespace
}  // namespace stintra::base
