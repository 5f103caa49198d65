#include "desktop/options.h"

#include <gtest/gtest.h>

namespace stintra::desktop {
namespace {

TEST(OptionsTest, ParsesTheCommandLine) {
  auto options = ParseOptions(
      {"--headless", "--bridge-ws", "127.0.0.1:8765", "stintra://auth/callback?code=x"});
  ASSERT_TRUE(options) << options.error().Message();
  EXPECT_TRUE(options->headless);
  EXPECT_EQ(options->bridgeWs, "127.0.0.1:8765");
  EXPECT_EQ(options->positional, std::vector<std::string>{"stintra://auth/callback?code=x"});

  options = ParseOptions({"--test-page", "--screenshot=/tmp/a.png"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->testPage);
  EXPECT_EQ(options->screenshot, "/tmp/a.png");
  EXPECT_FALSE(options->profile);
  EXPECT_FALSE(options->updateProgram);

  options = ParseOptions({"--profile", "dev", "--update-program=/opt/dev/update"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->profile, "dev");
  EXPECT_EQ(options->updateProgram, "/opt/dev/update");
}

TEST(OptionsTest, RefusesUnknownIncompleteOrContradictoryOptions) {
  const std::vector<std::vector<std::string_view>> cases = {{"--nope"},
                                                            {"--bridge-ws"},
                                                            {"--profile"},
                                                            {"--update-program"},
                                                            {"--headless", "--test-page"},
                                                            {"--headless", "--screenshot", "x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    EXPECT_FALSE(ParseOptions(args).has_value());
  }
}

}  // namespace
}  // namespace stintra::desktop
