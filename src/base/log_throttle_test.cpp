#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace stintra::base {
namespace {

using namespace std::chrono_literals;

// A burst of failures: the first is logged, those within the interval are counted, and the
// first one after it is logged with their count.
TEST(LogThrottleTest, OneLinePerIntervalWithTheCountHeldBack) {
  const struct {
    Duration at;  // since the first failure
    bool log;
    int suppressed;
    const char* note;
  } steps[] = {
      {0s, true, 0, ""},  // the first
      {1s, false, 0, ""},
      {29s, false, 0, ""},
      {30s, true, 2, " (suppressed 2 similar failures)"},  // an interval after the last line
      {59s, false, 0, ""},
      {60s, true, 1, " (suppressed 1 similar failures)"},
      {200s, true, 0, ""},  // long after: nothing held back
  };
  LogThrottle throttle;
  const Instant start{};
  for (const auto& step : steps) {
    SCOPED_TRACE(FormatDuration(step.at));
    const auto decision = throttle.Observe(start + step.at);
    EXPECT_EQ(decision.log, step.log);
    EXPECT_EQ(decision.suppressed, step.suppressed);
    if (decision.log) {
      EXPECT_EQ(decision.SuppressedNote(), step.note);
    }
  }
}

TEST(LogThrottleTest, SuppressedCountsSinceTheLastLoggedFailure) {
  LogThrottle throttle(10s);
  const Instant start{};
  EXPECT_TRUE(throttle.Observe(start).log);
  EXPECT_EQ(throttle.Suppressed(), 0);
  EXPECT_FALSE(throttle.Observe(start + 1s).log);
  EXPECT_FALSE(throttle.Observe(start + 2s).log);
  EXPECT_EQ(throttle.Suppressed(), 2);
  EXPECT_TRUE(throttle.Observe(start + 10s).log);
  EXPECT_EQ(throttle.Suppressed(), 0);
}

}  // namespace
}  // namespace stintra::base
