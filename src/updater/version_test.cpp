#include "updater/version.h"

#include <gtest/gtest.h>

namespace stintra::updater {
namespace {

struct Ordering {
  const char* lower;
  const char* higher;
};

TEST(CompareVersions, OrdersBySemanticVersionPrecedence) {
  const Ordering cases[] = {
      {"0.1.0", "0.2.0-beta.1"},
      {"0.2.0-beta.1", "0.2.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.9.0", "1.10.0"},
      {"1", "1.0.1"},
      {"1.2", "1.2.1"},
      {"not-a-version", "0.0.1"},
      {"01.2.3", "0.0.1"},
      {"1.2-beta", "0.0.1"},
      {"99999999999999999999.0.0", "100000000000000000000.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(CompareVersions(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(CompareVersions(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
  }
}

TEST(CompareVersions, TreatsEquivalentFormsAsEqual) {
  const Ordering cases[] = {
      {"1", "1.0.0"}, {"1.2", "1.2.0"}, {"1.0.0+build.5", "1.0.0"}, {"junk", "v1.0.0"}, {"", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.lower, c.higher), 0) << c.lower << " == " << c.higher;
  }
}

TEST(IsNewer, BuildsWithoutAVersionTakeAnyRelease) {
  EXPECT_TRUE(IsNewer("dev", "0.0.1"));
  EXPECT_TRUE(IsNewer("", "garbage"));
  EXPECT_TRUE(IsNewer("0.1.0", "0.2.0-beta.1"));
  EXPECT_FALSE(IsNewer("0.2.0", "0.2.0"));
  EXPECT_FALSE(IsNewer("0.2.0", "0.2.0-rc.1"));
  EXPECT_FALSE(IsNewer("0.2.0", "not-a-version"));
}

}  // namespace
}  // namespace stintra::updater
