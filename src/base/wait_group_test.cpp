#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace stintra::base {
namespace {

TEST(TaskGroupTest, WaitJoinsTasksStartedByTasks) {
  std::atomic<int> ran{0};
  TaskGroup group;
  group.Go([&] {
    ++ran;
    group.Go([&] { ++ran; });
  });
  group.Wait();
  EXPECT_EQ(ran, 2);
}

TEST(TaskGroupTest, WaitFromATaskJoinsTheOthersAndLeavesItselfToTheOwner) {
  std::atomic<int> ran{0};
  TaskGroup group;
  WaitGroup started;
  started.Add(1);
  group.Go([&] {
    started.Wait();
    group.Wait();  // must not join itself nor drop the other tasks
    ++ran;
  });
  group.Go([&] { ++ran; });
  group.Go([&] { ++ran; });
  started.Done();
  group.Wait();
  EXPECT_EQ(ran, 3);
}

TEST(WaitGroupTest, WaitReturnsWhenCountReachesZeroOrContextEnds) {
  WaitGroup wg;
  wg.Add(2);
  TaskGroup group;
  group.Go([&] { wg.Done(); });
  group.Go([&] { wg.Done(); });
  wg.Wait();

  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(wg.Wait(ctx));
  wg.Done();
  EXPECT_TRUE(wg.Wait(Context::Background()));
}

}  // namespace
}  // namespace stintra::base
