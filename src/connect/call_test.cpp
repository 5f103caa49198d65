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

TEST(CallQueueTest, ADrainedBurstGivesItsStorageBack) {
  Call call = StreamCall();
  std::lock_guard lock(call.mu);
  call.QueueLocked(std::string(Call::kKeptQueueCapacity * 2, 'x'));
  std::string buffer(Call::kKeptQueueCapacity, '\0');
  while (call.QueuedLocked() > 0) {
    call.TakeLocked(buffer.data(), buffer.size());
  }
  EXPECT_LE(call.queued.capacity(), Call::kKeptQueueCapacity);
}

}  // namespace
}  // namespace stintra::connect::internal
