#include "siminstaller/paths.h"

#include <gtest/gtest.h>

namespace stintra::siminstaller {
namespace {

TEST(PathsTest, CleanPathNormalisesWithoutTrailingSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},   {"/games/rF2/", "/games/rF2"}, {"/games//rF2/./Bin64/..", "/games/rF2"},
      {"/", "/"}, {"games/", "games"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathsTest, SamePathIgnoresCaseAndTrailingSeparators) {
  EXPECT_TRUE(SamePath("/Games/rF2", "/games/RF2/"));
  EXPECT_FALSE(SamePath("/games/rF2", "/games/rF2b"));
}

TEST(PathsTest, SplitLastTakesEitherSeparator) {
  const PathSplit windows = SplitLast("D:\\rF2\\Bin64\\rFactor2.exe");
  EXPECT_EQ(windows.dir, "D:\\rF2\\Bin64");
  EXPECT_EQ(windows.name, "rFactor2.exe");
  const PathSplit bare = SplitLast("rFactor2.exe");
  EXPECT_EQ(bare.dir, "");
  EXPECT_EQ(bare.name, "rFactor2.exe");
}

}  // namespace
}  // namespace stintra::siminstaller
