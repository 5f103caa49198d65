/*
 * Runs RetryFunc on its own thread against a manual clock, advancing time only while the loop
 * sleeps, to check the backoff schedule, the cap and cancellation.
 */
#include "utils/retry.h"

#include <gtest/gtest.h>

#include <thread>

namespace stintra::utils {
namespace {

using namespace std::chrono_literals;

TEST(RetryFuncTest, BacksOffOneTwoFourUntilSuccess) {
  base::ManualClock clock;
  const base::Instant start = clock.Monotonic();
  std::vector<base::Duration> attempts;
  std::thread retry([&] {
    RetryFunc(
        base::Context::Background(),
        [&]() -> base::Status {
          attempts.push_back(clock.Monotonic() - start);
          if (attempts.size() < 4) return base::Fail("not yet");
          return {};
        },
        clock);
  });
  for (base::Duration step : {1s, 2s, 4s}) {
    // Waiting for the sleeper first ensures that Advance never lands before the sleep has begun.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(step);
  }
  retry.join();
  // Attempt times are running sums of the waits: 0, 0+1, 1+2, 3+4.
  EXPECT_EQ(attempts, (std::vector<base::Duration>{0s, 1s, 3s, 7s}));
}

TEST(RetryFuncTest, DelayIsCappedAtTenSeconds) {
  base::ManualClock clock;
  int attempts = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread retry([&, c = ctx] {
    RetryFunc(
        c,
        [&]() -> base::Status {
          ++attempts;
          return base::Fail("down");
        },
        clock);
  });
  // 1 + 2 + 4 + 8 = 15 s for five attempts, then one attempt every 10 s.
  for (base::Duration step : {1s, 2s, 4s, 8s, 10s, 10s}) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // Stopping one nanosecond short must leave the loop still asleep.
    clock.Advance(step - 1ns);
    EXPECT_EQ(clock.Waiters(), 1u);  // not a moment early
    clock.Advance(1ns);
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Seven attempts: one at the start and one after each of the six waits.
  EXPECT_EQ(attempts, 7);
  cancel();  // ends the pending wait at once, without another attempt
  retry.join();
  EXPECT_EQ(attempts, 7);
}

TEST(RetryFuncTest, EndedContextRunsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int attempts = 0;
  // The context is checked before the first call, so nothing runs and the real clock is never
  // slept on.
  RetryFunc(
      ctx,
      [&]() -> base::Status {
        ++attempts;
        return {};
      },
      base::SystemClock());
  EXPECT_EQ(attempts, 0);
}

}  // namespace
}  // namespace stintra::utils
