#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace stintra::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = WithCancel(root);
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  ASSERT_TRUE(sibling.Err().has_value());
  EXPECT_TRUE(sibling.Err()->Is(kErrCanceled));
  cancel_parent();  // a second call does nothing
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineIsInheritedAndTheEarlierWins) {
  Clock& clock = SystemClock();
  auto [outer, c1] = WithTimeout(Context::Background(), 1h, clock);
  auto [inner, c2] = WithTimeout(outer, 2h, clock);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());

  auto [expired, c3] = WithDeadline(outer, clock.Monotonic() - 1s, clock);
  EXPECT_TRUE(expired.Done());
  EXPECT_TRUE(expired.Err()->Is(kErrDeadlineExceeded));
  EXPECT_FALSE(expired.WaitFor(1h));  // returns at once: the deadline bounds every wait
  EXPECT_FALSE(outer.Done());
}

// A deadline on a manual clock is reached only when the clock is advanced to it, whatever the
// real time: then the context and its children end, a waiting thread wakes, and the reason is the
// deadline, not a cancellation.
TEST(ContextTest, ADeadlineFollowsTheClockItWasGiven) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, clock);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_EQ(ctx.TimeLeft(), Duration(10s));

  bool completed = true;
  std::thread waiter([&, c = child] { completed = c.WaitFor(1h); });
  clock.Advance(4s);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.TimeLeft(), Duration(6s));

  clock.Advance(6s);
  waiter.join();
  EXPECT_FALSE(completed);
  for (const Context& ended : {ctx, child}) {
    EXPECT_TRUE(ended.Done());
    ASSERT_TRUE(ended.Err().has_value());
    EXPECT_TRUE(ended.Err()->Is(kErrDeadlineExceeded));
  }
  EXPECT_EQ(ctx.TimeLeft(), Duration::zero());

  // Made with a deadline the clock has passed already, a context starts ended.
  auto [late, cancelLate] = WithDeadline(Context::Background(), clock.Monotonic() - 1s, clock);
  EXPECT_TRUE(late.StopToken().stop_requested());
  EXPECT_TRUE(late.Err()->Is(kErrDeadlineExceeded));
}

TEST(ContextTest, CancelWakesAWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool completed = true;
  std::thread waiter([&, c = ctx] { completed = c.WaitFor(1h); });
  cancel();
  waiter.join();
  EXPECT_FALSE(completed);
}

TEST(ContextTest, ElapsedWaitCompletes) {
  EXPECT_TRUE(Context::Background().WaitFor(0ns));
}

}  // namespace
}  // namespace stintra::base
