#include "agent/api_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace stintra::agent {
namespace {

EnvLookup EnvWith(std::optional<std::string> key) {
  return [key](const char*) { return key; };
}

std::string KeyFile(const std::string& name, const std::string& text,
                    std::filesystem::perms perms) {
  const auto path =
      std::filesystem::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  std::ofstream(path) << text;
  std::filesystem::permissions(path, perms);
  return path.string();
}

constexpr auto kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

TEST(ReadAPIKey, FileWinsAndIsTrimmed) {
  auto key = ReadAPIKey(KeyFile("key-a", "  from-file \r\nsecond line\n", kOwnerOnly),
                        EnvWith("from-env"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "from-file");
}

TEST(ReadAPIKey, EnvironmentWhenNoFile) {
  EXPECT_EQ(ReadAPIKey(std::nullopt, EnvWith(" from-env\n")).value(), "from-env");
}

TEST(ReadAPIKey, MissingKeyNamesBothWays) {
  auto key = ReadAPIKey(std::nullopt, EnvWith(std::nullopt));
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().Message().find("STINTRA_API_KEY"), std::string::npos);
  EXPECT_NE(key.error().Message().find("--api-key-file"), std::string::npos);
}

TEST(ReadAPIKey, FileReadableByOthersIsWarnedAboutWithoutShowingTheKey) {
  base::log::Capture capture;
  auto key = ReadAPIKey(KeyFile("key-b", "s3cret-key\n", std::filesystem::perms::all),
                        EnvWith(std::nullopt));
  ASSERT_TRUE(key);
  ASSERT_EQ(capture.Matching("can be read by other users").size(), 1u);
  for (const auto& line : capture.Lines())
    EXPECT_EQ(line.find("s3cret-key"), std::string::npos);
}

}  // namespace
}  // namespace stintra::agent
