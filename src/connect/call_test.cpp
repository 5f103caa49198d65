#include "connect/call.h"

#include <gtest/gtest.h>

#include <string>

namespace stintra::connect::internal {
namespace {

Call StreamCall() {
  return Call(Call::Kind::kClientStream, base::Context::Background(), "http://localhost/x", 1024);
}

// A server that keeps the stream a little behind: libcurl takes less than is queued each time,
// so the queue is never empty. It must still hold only about what is pending, in order.
TEST(CallQueueTest, AQueueThatNeverDrainsKeepsOnlyWhatIsPending) {
  Call call = StreamCall();
  std::lock_guard lock(call.mu);
  std::string sent;
  std::string taken;
  char buffer[900];
  for (int i = 0; i < 2000; ++i) {
    const std::string message(1000, static_cast<char>('a' + i % 26));
    call.QueueLocked(message);
    sent += message;
    const std::size_t n = call.TakeLocked(buffer, sizeof buffer);
    taken.append(buffer, n);
    ASSERT_GT(call.QueuedLocked(), 0u);
    EXPECT_LE(call.queued.size(), 2 * call.QueuedLocked() + message.size()) << i;
  }
  while (call.QueuedLocked() > 0) {
    taken.append(buffer, call.TakeLocked(buffer, sizeof buffer));
  }
  EXPECT_EQ(taken, sent);
  EXPECT_EQ(call.takenBytes, sent.size());
  EXPECT_EQ(call.queuedOffset, 0u);
}

// After an outage the backlog goes out in a burst; once it has, the queue must not keep the
// burst's storage, whether it drains completely or a steady stream keeps a little pending.
TEST(CallQueueTest, ABurstGivesItsStorageBackOnceItHasGoneOut) {
  constexpr std::size_t kBurst = Call::kKeptQueueCapacity * 4;
  constexpr std::size_t kMessage = 1000;
  const struct {
    const char* name;
    std::size_t leftPending;  // bytes libcurl leaves behind each time once the burst is out
  } cases[] = {{"drained", 0}, {"never drained", 300}};
  for (const auto& c : cases) {
    Call call = StreamCall();
    std::lock_guard lock(call.mu);
    std::string sent(kBurst, 'x');
    call.QueueLocked(sent);
    std::string taken;
    std::string buffer(kBurst, '\0');
    taken.append(buffer.data(), call.TakeLocked(buffer.data(), kBurst - c.leftPending));
    for (int i = 0; i < 10; ++i) {
      const std::string message(kMessage, static_cast<char>('a' + i));
      call.QueueLocked(message);
      sent += message;
      taken.append(buffer.data(), call.TakeLocked(buffer.data(), kMessage));
    }
    EXPECT_LE(call.queued.capacity(), Call::kKeptQueueCapacity) << c.name;
    while (call.QueuedLocked() > 0) {
      taken.append(buffer.data(), call.TakeLocked(buffer.data(), buffer.size()));
    }
    EXPECT_EQ(taken, sent) << c.name;
  }
}

}  // namespace
}  // namespace stintra::connect::internal
