#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/log.h"

namespace stintra::base {
namespace {

TEST(TaskGroupTest, WaitJoinsTasksStartedByTasks) {
  std::atomic<int> ran{0};
  TaskGroup group;
  group.Go("outer", [&] {
    ++ran;
    group.Go("inner", [&] { ++ran; });
  });
  group.Wait();
  EXPECT_EQ(ran, 2);
}

TEST(TaskGroupTest, WaitFromATaskJoinsTheOthersAndLeavesItselfToTheOwner) {
  std::atomic<int> ran{0};
  TaskGroup group;
  WaitGroup started;
  started.Add(1);
  group.Go("a", [&] {
    started.Wait();
    group.Wait();  // must not join itself nor drop the other tasks
    ++ran;
  });
  group.Go("b", [&] { ++ran; });
  group.Go("c", [&] { ++ran; });
  started.Done();
  group.Wait();
  EXPECT_EQ(ran, 3);
}

TEST(TaskGroupTest, AnExceptionEndsOnlyItsOwnTaskAndIsLoggedWithTheTaskName) {
  log::Capture captured;
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    group.Go("cache writer", [] { throw std::length_error("basic_string::_M_create"); });
    group.Go("odd", [] { throw 42; });
    group.Go("heartbeat", [&] { ++ran; });
    group.Wait();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(captured.Matching("thread cache writer ended by an exception: basic_string::_M_create")
                .size(),
            1U);
  EXPECT_EQ(captured.Matching("thread odd ended by an exception: unknown exception").size(), 1U);
}

// A long-lived group does not keep the threads of tasks that are over: the next Go joins them.
// Without that, every Go below would add one to the threads held.
TEST(TaskGroupTest, FinishedTasksAreJoinedByTheNextGo) {
  TaskGroup group;
  group.Go("a", [] {});
  group.Go("b", [] {});
  std::size_t held = group.Held();
  for (int attempt = 0; attempt < 100000 && held > 1; ++attempt) {
    std::this_thread::yield();
    group.Go("probe", [] {});
    held = group.Held();
  }
  EXPECT_LE(held, 1U);
}

TEST(WaitGroupTest, WaitReturnsWhenCountReachesZeroOrContextEnds) {
  WaitGroup wg;
  wg.Add(2);
  TaskGroup group;
  group.Go("a", [&] { wg.Done(); });
  group.Go("b", [&] { wg.Done(); });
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
