/*
 * Checks that Del ignores out-of-range indexes and that an index walk, re-reading Len each step,
 * also sees elements appended during the walk.
 */
#include "utils/sslice.h"

#include <gtest/gtest.h>

#include <string>

namespace stintra::utils {
namespace {

std::vector<std::string> Contents(const SSLice<std::string>& s) {
  std::vector<std::string> out;
  // Walks the way readers are meant to, with Len re-read on each pass.
  for (std::size_t i = 0; i < s.Len(); ++i) out.push_back(s.Get(i));
  return out;
}

TEST(SSLiceTest, DelRemovesOnlyValidIndexes) {
  const struct {
    std::ptrdiff_t index;
    std::vector<std::string> want;
  } cases[] = {
      {-1, {"a", "b", "c"}},
      {3, {"a", "b", "c"}},
      {0, {"b", "c"}},
      {2, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SSLice<std::string> s;
    EXPECT_EQ(s.Len(), 0u);
    for (const char* v : {"a", "b", "c"}) s.Append(v);
    // For three elements, -1 and 3 are out of range and leave the list unchanged.
    s.Del(c.index);
    EXPECT_EQ(Contents(s), c.want) << c.index;
  }
}

TEST(SSLiceTest, WalkByIndexSeesElementsAppendedDuringTheWalk) {
  SSLice<int> s;
  s.Append(1);
  std::vector<int> seen;
  for (std::size_t i = 0; i < s.Len(); ++i) {
    const int v = s.Get(i);
    seen.push_back(v);
    // Get has already released its shared lock, so Append can take the unique lock.
    if (v < 3) s.Append(v + 1);  // a walker may append without deadlocking
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace stintra::utils
