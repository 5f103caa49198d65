#include "utils/leaky_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace stintra::utils {
namespace {

using V = std::vector<std::string>;

TEST(LeakyBufferTest, DropsTheOldestWhenFull) {
  enum class Way { kOneAtATime, kMovedBatch, kCopiedBatch, kMappedBatch };
  const struct {
    const char* name;
    std::size_t capacity;
    V added;
    Way way;
    V held;
  } cases[] = {
      {"one at a time", 3, {"A", "B", "C", "D"}, Way::kOneAtATime, {"B", "C", "D"}},
      {"batch larger than capacity",
       3,
       {"1", "2", "3", "4", "5"},
       Way::kMovedBatch,
       {"3", "4", "5"}},
      {"copied batch larger than capacity",
       3,
       {"1", "2", "3", "4", "5"},
       Way::kCopiedBatch,
       {"3", "4", "5"}},
      {"mapped batch larger than capacity",
       3,
       {"1", "2", "3", "4", "5"},
       Way::kMappedBatch,
       {"3'", "4'", "5'"}},
      {"room to spare", 5, {"A", "B"}, Way::kOneAtATime, {"A", "B"}},
      {"empty", 2, {}, Way::kOneAtATime, {}},
  };
  for (const auto& c : cases) {
    LeakyBuffer<std::string> buffer(c.capacity);
    switch (c.way) {
      case Way::kOneAtATime:
        for (const auto& item : c.added)
          buffer.Add(item);
        break;
      case Way::kMovedBatch:
        buffer.AddMany(c.added);
        break;
      case Way::kCopiedBatch:
        EXPECT_EQ(buffer.AddCopies(c.added), c.added.size() - c.held.size()) << c.name;
        break;
      case Way::kMappedBatch:
        EXPECT_EQ(buffer.AddEachOf(std::span<const std::string>(c.added),
                                   [](const std::string& item) { return item + "'"; }),
                  c.added.size() - c.held.size())
            << c.name;
        break;
    }
    EXPECT_EQ(buffer.GetAll(), c.held) << c.name;
    EXPECT_EQ(buffer.Len(), 0u) << c.name;
  }
}

TEST(LeakyBufferTest, GivenBackItemsQueueBehindNewOnesAndTheOldestOfAllDrop) {
  LeakyBuffer<std::string> buffer(3);
  buffer.Add("new1");
  buffer.Add("new2");
  EXPECT_EQ(buffer.AddMany({"unsent1", "unsent2"}), 1u);
  EXPECT_EQ(buffer.GetAll(), (V{"new2", "unsent1", "unsent2"}));
}

TEST(LeakyBufferTest, PutBackItemsGoInFrontAndTheOldestOfAllDrop) {
  LeakyBuffer<std::string> buffer(4);
  buffer.Add("new1");
  buffer.Add("new2");
  EXPECT_EQ(buffer.PutBackFront({"unsent1", "unsent2", "unsent3"}), 1u);
  EXPECT_EQ(buffer.GetAll(), (V{"unsent2", "unsent3", "new1", "new2"}));
}

// Once full, the storage wraps around: every way out must still give the oldest first.
TEST(LeakyBufferTest, AWrappedBufferKeepsItsOrder) {
  const auto wrapped = [] {
    auto buffer = std::make_unique<LeakyBuffer<std::string>>(3);
    for (const char* item : {"A", "B", "C", "D", "E"})
      buffer->Add(item);  // holds C, D, E with C in the middle of the storage
    return buffer;
  };
  EXPECT_EQ(wrapped()->GetAll(), (V{"C", "D", "E"}));
  EXPECT_EQ(wrapped()->Get(base::Context::Background()), "C");

  auto putBack = wrapped();
  EXPECT_EQ(putBack->PutBackFront({"old"}), 1u);
  EXPECT_EQ(putBack->GetAll(), (V{"C", "D", "E"}));

  auto taken = wrapped();
  V out{"stale"};
  taken->TakeAll(out);
  EXPECT_EQ(out, (V{"C", "D", "E"}));
  taken->Add("F");
  taken->TakeAll(out);
  EXPECT_EQ(out, (V{"F"}));
}

TEST(LeakyBufferTest, GetWaitsForAProducerOrTheContext) {
  LeakyBuffer<int> buffer(4);
  std::thread producer([&] { buffer.Add(9); });
  EXPECT_EQ(buffer.Get(base::Context::Background()), 9);
  producer.join();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread consumer([&, c = ctx] { EXPECT_EQ(buffer.Get(c), std::nullopt); });
  cancel();
  consumer.join();
}

TEST(LeakyBufferTest, ConcurrentProducersKeepTheBoundTheOrderAndTheCount) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  LeakyBuffer<std::pair<int, int>> buffer(64);
  std::atomic<std::size_t> dropped{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i)
        dropped += buffer.Add({p, i}) ? 1 : 0;
      ++finished;
    });
  }
  std::vector<int> last(kProducers, -1);
  std::size_t seen = 0;
  auto drain = [&] {
    auto items = buffer.GetAll();
    EXPECT_LE(items.size(), 64u);
    for (auto [p, i] : items) {
      EXPECT_GT(i, last[p]);  // each producer's items stay in its order
      last[p] = i;
    }
    seen += items.size();
  };
  while (finished < kProducers)
    drain();
  for (auto& t : producers)
    t.join();
  drain();
  // Every item was either delivered or counted as dropped: none vanished.
  EXPECT_EQ(seen + dropped, std::size_t{kProducers} * kPerProducer);
}

}  // namespace
}  // namespace stintra::utils
