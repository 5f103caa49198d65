#include "agent/duration.h"

#include <gtest/gtest.h>

namespace stintra::agent {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, ReadsUnitsAndSequences) {
  const std::vector<std::pair<std::string_view, base::Duration>> cases{
      {"0", 0s},        {"100ms", 100ms}, {"1.5s", 1500ms}, {"1m30s", 90s},    {"2h", 2h},
      {"250us", 250us}, {"7ns", 7ns},     {"0.5m", 30s},    {"1h0m30s", 3630s}};
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseDuration, RefusesWhatIsNotADuration) {
  for (std::string_view text : {"", "10", "ms", "1x", "-1s", "+1s", "1s-", "1e400s", "s1"}) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().Message().find("invalid duration"), std::string::npos);
  }
}

}  // namespace
}  // namespace stintra::agent
