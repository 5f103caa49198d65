#include "connect/send_stall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace stintra::connect::internal {
namespace {

using std::chrono::seconds;

constexpr base::Duration kLimit = seconds(20);

struct Turn {
  int at;  // seconds from the start
  std::size_t waiting;
  std::uint64_t taken;
  std::optional<int> stalledAt;  // seconds from the start; nullopt: not watched
};

TEST(SendStallWatchTest, OnlyWaitingBytesThatDoNotMoveCountAsAStall) {
  const struct {
    const char* name;
    std::vector<Turn> turns;
  } cases[] = {
      {"an idle stream is never stalled", {{0, 0, 0, {}}, {3600, 0, 0, {}}}},
      {"bytes waiting from the start", {{0, 10, 0, 20}, {5, 10, 0, 20}, {25, 10, 0, 20}}},
      {"progress restarts the limit", {{0, 10, 0, 20}, {15, 10, 4, 35}, {30, 10, 4, 35}}},
      {"bytes after a long idle start afresh",
       {{0, 10, 0, 20}, {1, 0, 10, {}}, {3600, 5, 10, 3620}}},
      {"a drained queue stops the watch", {{0, 10, 0, 20}, {30, 0, 0, {}}}},
  };
  for (const auto& c : cases) {
    SendStallWatch watch(kLimit);
    const base::Instant start{};
    for (const Turn& t : c.turns) {
      const auto stalledAt = watch.Observe(start + seconds(t.at), t.waiting, t.taken);
      const std::optional<base::Instant> want =
          t.stalledAt ? std::optional(start + seconds(*t.stalledAt)) : std::nullopt;
      EXPECT_EQ(stalledAt, want) << c.name << ", at " << t.at << " s";
    }
  }
}

TEST(SendStallWatchTest, AZeroLimitWatchesNothing) {
  SendStallWatch watch(base::Duration::zero());
  EXPECT_EQ(watch.Observe(base::Instant{}, 10, 0), std::nullopt);
  EXPECT_EQ(watch.Observe(base::Instant{} + seconds(3600), 10, 0), std::nullopt);
}

}  // namespace
}  // namespace stintra::connect::internal
