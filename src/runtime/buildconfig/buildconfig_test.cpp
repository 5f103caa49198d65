#include "runtime/buildconfig/buildconfig.h"

#include <gtest/gtest.h>

namespace stintra::buildconfig {
namespace {

TEST(BuildConfigTest, LoadsEmbeddedProfilesByTrimmedName) {
  const struct {
    const char* name;
    const char* environment;
    const char* ingest;
    bool tls;
    const char* channel;
  } cases[] = {
      {"", "dev", "localhost:8080", false, "dev"},
      {" staging ", "staging", "ingest.staging.stintra.app:443", true, "stable"},
      {"production", "production", "ingest.stintra.app:443", true, "stable"},
  };
  for (const auto& c : cases) {
    auto config = Load(c.name);
    ASSERT_TRUE(config) << c.name << ": " << config.error().Message();
    EXPECT_EQ(config->Environment, c.environment);
    EXPECT_EQ(config->Monitor.IngestURL, c.ingest);
    EXPECT_EQ(config->Monitor.IngestTLS, c.tls);
    EXPECT_EQ(config->Agent.IngestURL, c.ingest);
    EXPECT_EQ(config->Agent.UpdateAllowUnsigned, !c.tls);
    EXPECT_EQ(config->Agent.UpdateChannel, c.channel);
    EXPECT_TRUE(config->Agent.TLSPins.empty());
    EXPECT_TRUE(config->Agent.UpdatePublicKey.empty());
  }
}

TEST(BuildConfigTest, RefusesPathsAndUnknownNames) {
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"../production", "build profile \"../production\" must be a profile name, not a path"},
      {"profiles\\dev", "build profile \"profiles\\\\dev\" must be a profile name, not a path"},
      {"qa", "read build profile \"qa\": open profiles/qa.yaml: file does not exist"},
  };
  for (const auto& c : cases) {
    auto config = Load(c.name);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().Message(), c.message);
  }
}

constexpr const char* kComplete = R"(
environment: test
monitor:
  ingest_url: localhost:1
  web_base_url: http://w
  api_base_url: http://a
  update_feed_base_url: http://f
agent:
  ingest_url: localhost:2
  update_feed_base_url: http://g
  update_channel: nightly
  unknown_key: ignored
)";

TEST(BuildConfigTest, ValidatesRequiredValuesInOrder) {
  std::string without_web = kComplete;
  without_web.erase(without_web.find("  web_base_url: http://w\n"), 24);
  auto missing = LoadFromText("custom", without_web);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "build profile \"custom\": monitor.web_base_url is required");

  auto empty = LoadFromText("custom", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "build profile \"custom\": environment is required");

  auto broken = LoadFromText("custom", "monitor: [unclosed");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("parse build profile \"custom\": "));

  auto wrong_type = LoadFromText("custom", "monitor:\n  ingest_tls: maybe\n");
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(wrong_type.error().Message().starts_with("parse build profile \"custom\": "));
}

TEST(BuildConfigTest, OverridesReplaceChannelAndKey) {
  auto config = LoadFromText("custom", kComplete, "beta", "KEY");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->Agent.UpdateChannel, "beta");
  EXPECT_EQ(config->Agent.UpdatePublicKey, "KEY");
  EXPECT_EQ(Load("production", "beta")->Agent.UpdateChannel, "beta");
}

TEST(BuildConfigTest, FeedURLJoinsWithSingleSlashes) {
  EXPECT_EQ(FeedURL("https://d.example/agent/", "/stable/", "/releases.stable.json"),
            "https://d.example/agent/stable/releases.stable.json");
  EXPECT_EQ(FeedURL("https://d.example", "dev", ""), "https://d.example/dev/");
}

TEST(BuildConfigTest, BuiltInProfileLoads) {
  ASSERT_TRUE(Current()) << Current().error().Message();
  EXPECT_EQ(Current()->Environment, BuiltInProfileName());
}

}  // namespace
}  // namespace stintra::buildconfig
