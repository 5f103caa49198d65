#include "services/local_live_cache_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "services/local_cache_service.h"
#include "services/local_live_records.h"
#include "services/test_support.h"

namespace stintra::services {
namespace {

using namespace std::chrono_literals;

LocalLiveCacheWriter::Entry Entry(std::string key) {
  return {std::move(key), "local.test", [] { return std::string(R"({"x":1})"); }};
}

// Polls `done` (real time, at most 10 s).
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

class LocalLiveCacheWriterTest : public ::testing::Test {
 protected:
  void Start() {
    writer_.SetCache(&cache_);
    // The worker has done its first maintenance and waits for entries.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  }
  std::int64_t WrittenAtMs(const std::string& key) {
    auto entry = cache_.GetJSON(key);
    return entry && entry->hit ? entry->updatedAtMs : -1;
  }

  base::ManualClock clock_;
  testing::TempFolder folder_;
  LocalCacheService cache_{folder_.Path("cache.jsonl").string(), clock_};
  LocalLiveCacheWriter writer_{clock_};
};

TEST_F(LocalLiveCacheWriterTest, EntriesOfOneSecondGoOutInOneWrite) {
  Start();
  const std::int64_t offeredMs = UnixMs(clock_.Now());
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(writer_.Offer(Entry(key)));
  }
  // Time moves in steps, each once the worker waits, until the batch is out.
  ASSERT_TRUE(Eventually([&] {
    if (writer_.Writes() > 0) return true;
    if (clock_.BlockUntilWaiters(1)) clock_.Advance(100ms);
    return false;
  }));
  EXPECT_EQ(writer_.Writes(), 1u);
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_GE(WrittenAtMs(key) - offeredMs, 1000) << key;
  }
}

TEST_F(LocalLiveCacheWriterTest, HalfAFullQueueAndADrainWriteAtOnce) {
  Start();
  const std::int64_t offeredMs = UnixMs(clock_.Now());
  for (std::size_t i = 0; i < LocalLiveCacheWriter::kWriteEarlyAt; ++i) {
    ASSERT_TRUE(writer_.Offer(Entry("early" + std::to_string(i))));
  }
  ASSERT_TRUE(Eventually([&] { return writer_.Writes() == 1; }));
  EXPECT_EQ(WrittenAtMs("early0"), offeredMs);
  EXPECT_EQ(WrittenAtMs("early127"), offeredMs);

  ASSERT_TRUE(writer_.Offer(Entry("drained")));
  writer_.Drain();
  EXPECT_EQ(WrittenAtMs("drained"), offeredMs);
  EXPECT_EQ(writer_.Writes(), 2u);
}

}  // namespace
}  // namespace stintra::services
