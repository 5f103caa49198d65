#include "base/time.h"

#include <gtest/gtest.h>

namespace stintra::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, CompactUnits) {
  const struct {
    Duration in;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {1500ms, "1.5s"},        {2min, "2m0s"},
      {750ms, "750ms"},     {1h + 30s, "1h0m30s"},   {10s, "10s"},
      {999ns, "999ns"},     {1500us, "1.5ms"},       {-2500ms, "-2.5s"},
      {33ms, "33ms"},       {90s, "1m30s"},          {1us, "1µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace stintra::base
