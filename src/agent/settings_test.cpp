#include "agent/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace stintra::agent {
namespace {

using namespace std::chrono_literals;

// A folder of files for one test, removed afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/', which would leave its parent folder behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("agent-settings-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path.string();
  }

  base::Result<Settings> Resolve(std::vector<std::string_view> args,
                                 std::optional<std::string> envKey = "env-key") {
    auto flags = ParseFlags(args);
    EXPECT_TRUE(flags) << flags.error().Message();
    return agent::Resolve(*flags, [envKey](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "STINTRA_API_KEY") return envKey;
      return std::nullopt;
    });
  }

  std::filesystem::path dir_;
};

TEST_F(SettingsTest, ProfileGivesTheIngestDefaults) {
  auto dev = Resolve({"--profile", "dev"});
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->environment, "dev");
  EXPECT_EQ(dev->runtime.Ingest.URL, "localhost:8080");
  EXPECT_FALSE(dev->runtime.Ingest.TLS);
  EXPECT_EQ(dev->runtime.APIKey, "env-key");
  EXPECT_EQ(dev->staleAfter, kDefaultStaleAfter);

  auto production = Resolve({"--profile", "production"});
  ASSERT_TRUE(production);
  EXPECT_TRUE(production->runtime.Ingest.TLS);
}

TEST_F(SettingsTest, FileOverridesProfileAndFlagsOverrideFile) {
  const std::string keyFile = Write("key", "  file-key \n");
  const std::string config = Write("agent.yaml",
                                   "ingest: {url: file.example:443, tls: true}\n"
                                   "api_key_file: " +
                                       keyFile +
                                       "\nstale_after: 20s\n"
                                       "acsp: [{name: club, listen_udp_port: 1, "
                                       "server_address: 127.0.0.1:2}]\n");

  auto fromFile = Resolve({"--profile", "dev", "--config", config});
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ(fromFile->runtime.Ingest.URL, "file.example:443");
  EXPECT_TRUE(fromFile->runtime.Ingest.TLS);
  EXPECT_EQ(fromFile->runtime.APIKey, "file-key");
  EXPECT_EQ(fromFile->staleAfter, 20s);
  ASSERT_EQ(fromFile->runtime.ACSP.size(), 1u);

  auto fromFlags = Resolve({"--profile", "dev", "--config", config, "--ingest", "flag.example:1",
                            "--no-ingest-tls", "--stale-after", "5", "--rf2-path", "/rf2"});
  ASSERT_TRUE(fromFlags);
  EXPECT_EQ(fromFlags->runtime.Ingest.URL, "flag.example:1");
  EXPECT_FALSE(fromFlags->runtime.Ingest.TLS);
  EXPECT_EQ(fromFlags->staleAfter, 5s);
  EXPECT_EQ(fromFlags->runtime.SimInstallPaths.at("rf2"), "/rf2");
}

TEST_F(SettingsTest, KeyFileFlagWinsOverTheEnvironment) {
  auto s = Resolve({"--profile", "dev", "--api-key-file", Write("key", "flag-key")});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->runtime.APIKey, "flag-key");
}

TEST_F(SettingsTest, LapSpoolFolderIsTheFlagElseBesideTheConfigFile) {
  const std::string config = Write("agent.yaml", "stale_after: 20s\n");
  const std::string beside = (dir_ / "lap-spool").string();
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  const std::vector<Case> cases{
      {{"--profile", "dev"}, ""},
      {{"--profile", "dev", "--config", config}, beside},
      {{"--profile", "dev", "--config", config, "--spool-dir", "/var/spool/x"}, "/var/spool/x"},
      {{"--profile", "dev", "--spool-dir=/elsewhere"}, "/elsewhere"},
  };
  for (const auto& c : cases) {
    auto s = Resolve(c.args);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->runtime.Ingest.LapSpoolDir, c.want) << ::testing::PrintToString(c.args);
  }
}

struct BadCase {
  std::string name;
  std::vector<std::string_view> args;
  std::optional<std::string> envKey;
  std::string want;
  // Test names show the case, not its bytes.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadSettings : public SettingsTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadSettings, AreRefused) {
  auto s = Resolve(GetParam().args, GetParam().envKey);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find(GetParam().want), std::string::npos) << s.error().Message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    ::testing::Values(
        BadCase{"UnknownProfile", {"--profile", "qa"}, "k", R"(read build profile "qa": )"},
        BadCase{"ProfilePath",
                {"--profile", "../production"},
                "k",
                R"(build profile "../production" must be a profile name, not a path)"},
        BadCase{
            "ProfileBackslash", {"--profile", "a\\b"}, "k", "must be a profile name, not a path"},
        BadCase{"NoKey", {"--profile", "dev"}, std::nullopt, "API key is missing"},
        BadCase{"BlankKey", {"--profile", "dev"}, "  ", "API key is missing"},
        BadCase{"MissingKeyFile",
                {"--profile", "dev", "--api-key-file", "/nonexistent/key"},
                "k",
                R"(read API key file "/nonexistent/key")"},
        BadCase{"IngestWithoutPort",
                {"--profile", "dev", "--ingest", "example.com"},
                "k",
                R"(ingest address "example.com" must be HOST:PORT)"},
        BadCase{"StatusOnAllInterfaces",
                {"--profile", "dev", "--status-addr", "0.0.0.0:8080"},
                "k",
                "is not a loopback address"},
        BadCase{"MissingConfigFile",
                {"--profile", "dev", "--config", "/nonexistent.yaml"},
                "k",
                R"(read config file "/nonexistent.yaml")"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace stintra::agent
