#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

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
  auto [outer, c1] = WithTimeout(Context::Background(), 1h);
  auto [inner, c2] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());

  auto [expired, c3] = WithDeadline(outer, std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_TRUE(expired.Err()->Is(kErrDeadlineExceeded));
  EXPECT_FALSE(expired.WaitFor(1h));  // returns at once: the deadline bounds every wait
  EXPECT_FALSE(outer.Done());
}

TEST(ContextTest, CancelWakesAWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool completed = true;
  std::thread waiter([&, c = ctx] { completed = c.WaitFor(1h); });
  cancel();
  waiter.join();
  EXPECT_FALSE(completed);
}

TEST(ContextTest, ElapsedWaitCompletes) { EXPECT_TRUE(Context::Background().WaitFor(0ns)); }

}  // namespace
}  // namespace stintra::base
