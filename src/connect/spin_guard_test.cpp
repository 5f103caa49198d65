#include "connect/spin_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace stintra::connect::internal {
namespace {

struct Turn {
  bool waited;
  std::uint64_t moved;
  bool backOff;
};

TEST(SpinGuardTest, OnlyTurnsInARowThatNeitherWaitNorMoveBackOff) {
  const struct {
    const char* name;
    std::vector<Turn> turns;
  } cases[] = {
      {"turns that wait never back off",
       {{true, 0, false}, {true, 0, false}, {true, 0, false}, {true, 0, false}}},
      {"turns that move bytes never back off",
       {{false, 10, false}, {false, 20, false}, {false, 30, false}, {false, 40, false}}},
      {"a spin backs off from its third still turn on",
       {{false, 5, false},
        {false, 5, false},
        {false, 5, false},
        {false, 5, true},
        {false, 5, true}}},
      {"progress or a wait ends the back-off",
       {{false, 0, false},
        {false, 0, false},
        {false, 0, true},
        {false, 9, false},
        {false, 9, false},
        {true, 9, false},
        {false, 9, false}}},
  };
  for (const auto& c : cases) {
    SpinGuard guard;
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      const Turn& t = c.turns[i];
      EXPECT_EQ(guard.Turn(t.waited, t.moved), t.backOff) << c.name << ", turn " << i;
    }
  }
}

}  // namespace
}  // namespace stintra::connect::internal
