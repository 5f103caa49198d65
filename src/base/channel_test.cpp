#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace stintra::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, HandOverReturnsOnlyOnceTaken) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 7));
    sent = true;
  });
  auto v = ch.Recv(Context::Background());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, CancelledHandOverWithdrawsTheValue) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread sender([&, c = ctx] { EXPECT_FALSE(ch.Send(c, 1)); });
  cancel();
  sender.join();
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.Send(Context::Background(), i));
  ch.Close();
  EXPECT_FALSE(ch.Send(Context::Background(), 4));
  std::vector<int> got;
  while (auto v = ch.Recv(Context::Background())) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(ChannelTest, FullBufferedSendWaitsForRoomOrCancel) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(Context::Background(), 1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread sender([&, c = ctx] { EXPECT_FALSE(ch.Send(c, 2)); });
  cancel();
  sender.join();
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChannelTest, CloseWakesABlockedReceiver) {
  Channel<int> ch;
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(Context::Background()), std::nullopt); });
  ch.Close();
  receiver.join();
  EXPECT_TRUE(ch.Closed());
}

TEST(ChannelTest, RecvUntilReportsEachOutcome) {
  ManualClock clock;
  Channel<int> ch(1);

  std::thread waiter([&] {
    auto r = ch.RecvUntil(Context::Background(), clock, clock.Monotonic() + 10s);
    EXPECT_EQ(r.status, RecvStatus::kTimedOut);
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(10s);
  waiter.join();

  ASSERT_TRUE(ch.Send(Context::Background(), 5));
  auto r = ch.RecvUntil(Context::Background(), clock, clock.Monotonic() + 10s);
  EXPECT_EQ(r.status, RecvStatus::kValue);
  EXPECT_EQ(r.value, 5);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ch.RecvUntil(ctx, clock, clock.Monotonic() + 10s).status, RecvStatus::kCanceled);

  ch.Close();
  EXPECT_EQ(ch.RecvUntil(Context::Background(), clock, clock.Monotonic() + 10s).status,
            RecvStatus::kClosed);
}

}  // namespace
}  // namespace stintra::base
