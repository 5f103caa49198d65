#include "services/config_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "services/registry.h"
#include "services/test_support.h"

namespace stintra::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConfigServiceTest : public ::testing::Test {
 protected:
  void WriteFile(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  const testing::TempFolder folder_;
  const fs::path path_ = folder_.Path("Stintra/desktop-preferences.json");
  ConfigService service_{path_.string()};
};

TEST_F(ConfigServiceTest, NoFileGivesTheDefaults) {
  auto prefs = service_.Load();
  ASSERT_TRUE(prefs) << prefs.error().Message();
  EXPECT_EQ(*prefs, DesktopPreferences{});
  EXPECT_EQ(prefs->telemetryRateHz, 10);
  EXPECT_EQ(prefs->installPaths, (std::map<std::string, std::string>{{"lmu", ""}, {"rf2", ""}}));
}

TEST_F(ConfigServiceTest, LoadNormalisesWhatTheFileHolds) {
  struct Case {
    const char* file;
    std::int64_t rate;
    std::map<std::string, std::string> paths;
  };
  const std::vector<Case> cases = {
      {R"({"telemetryRateHz":0})", 10, {{"lmu", ""}, {"rf2", ""}}},
      {R"({"telemetryRateHz":-5})", 10, {{"lmu", ""}, {"rf2", ""}}},
      {R"({"telemetryRateHz":1})", 1, {{"lmu", ""}, {"rf2", ""}}},
      {R"({"installPaths":{"ams2":"D:\\AMS2"}})",
       10,
       {{"ams2", "D:\\AMS2"}, {"lmu", ""}, {"rf2", ""}}},
      // A key of the wrong type keeps its default; the rest of the file still counts.
      {R"({"telemetryRateHz":"fast","installPaths":{"rf2":"C:\\rF2"}})",
       10,
       {{"lmu", ""}, {"rf2", "C:\\rF2"}}},
  };
  for (const Case& c : cases) {
    WriteFile(c.file);
    auto prefs = service_.Load();
    ASSERT_TRUE(prefs) << c.file << ": " << prefs.error().Message();
    EXPECT_EQ(prefs->telemetryRateHz, c.rate) << c.file;
    EXPECT_EQ(prefs->installPaths, c.paths) << c.file;
    EXPECT_FALSE(prefs->autostart) << c.file;
  }
}

TEST_F(ConfigServiceTest, SaveWritesTheWholeRecordIndentedAndNormalised) {
  DesktopPreferences prefs;
  prefs.serverUrlOverride = "  localhost:8080 ";
  prefs.lastScope = {" org ", " team ", "h"};
  prefs.streamingTarget = {.kind = "global", .userId = "u1"};
  prefs.units = {.speed = "mph", .temperature = "kelvin", .volume = "gal"};
  ASSERT_TRUE(service_.Save(prefs));
  EXPECT_EQ(ReadFile(), R"({
  "autostart": false,
  "telemetryRateHz": 10,
  "pauseOnTray": false,
  "serverUrlOverride": "localhost:8080",
  "installPaths": {
    "lmu": "",
    "rf2": ""
  },
  "lastScope": {
    "kind": "org",
    "slug": "team",
    "handle": ""
  },
  "streamingTarget": {
    "kind": "global",
    "userId": "",
    "userHandle": "",
    "organizationId": "",
    "organizationSlug": ""
  },
  "units": {
    "speed": "mph",
    "temperature": "c",
    "volume": "gal"
  }
})");
  EXPECT_EQ(service_.Load()->units, (DisplayUnits{.speed = "mph", .volume = "gal"}));
}

TEST(PreferencesNormaliseTest, ScopesAndTargetsByKind) {
  struct ScopeCase {
    DesktopScope in, out;
  };
  for (const auto& c : std::vector<ScopeCase>{
           {{"user", "x", " "}, {}},
           {{"user", "x", " me "}, {"user", "", "me"}},
           {{" org ", " team ", "h"}, {"org", "team", ""}},
           {{"org", " ", "h"}, {}},
           {{"global", "s", "h"}, {"global", "", ""}},
           {{"team", "s", "h"}, {}},
       }) {
    EXPECT_EQ(NormaliseLastScope(c.in), c.out) << c.in.kind;
  }
  struct TargetCase {
    StreamingTarget in, out;
  };
  for (const auto& c : std::vector<TargetCase>{
           {{.kind = "global", .userId = "u1"}, {.kind = "global"}},
           {{.kind = "user", .userHandle = " h ", .organizationId = "o"},
            {.kind = "user", .userHandle = "h"}},
           {{.kind = "user", .organizationSlug = "s"}, {}},
           {{.kind = "org", .userId = "u", .organizationSlug = "s"},
            {.kind = "org", .organizationSlug = "s"}},
           {{.kind = "nobody", .userId = "u"}, {}},
       }) {
    EXPECT_EQ(NormaliseStreamingTarget(c.in), c.out) << c.in.kind;
  }
}

TEST_F(ConfigServiceTest, InstallPathsTakeOnlyTheTwoSimKeys) {
  for (const char* bad : {"RF2", "ams2", "", " rf2"}) {
    auto set = service_.SetSimInstallPath(bad, "C:\\x");
    ASSERT_FALSE(set) << bad;
    EXPECT_EQ(set.error().Message(), fmt::format("invalid sim {:?}", bad));
  }
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(service_.SetSimInstallPath("rf2", "C:\\rF2"));
  ASSERT_TRUE(service_.SetSimInstallPath("lmu", ""));
  EXPECT_EQ(service_.GetSimInstallPath("rf2"), "C:\\rF2");
  EXPECT_EQ(service_.GetSimInstallPath("lmu"), "");
  EXPECT_EQ(service_.GetSimInstallPath("ams2"), "");
}

TEST_F(ConfigServiceTest, ADamagedFileFailsEverySetterAndIsLeftAlone) {
  WriteFile("{not json");
  auto loaded = service_.Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Message().starts_with("parse preferences: "))
      << loaded.error().Message();
  EXPECT_EQ(service_.GetLastScope(), DesktopScope{});
  EXPECT_EQ(service_.GetStreamingTarget(), StreamingTarget{});
  EXPECT_EQ(service_.GetSimInstallPath("rf2"), "");
  EXPECT_FALSE(service_.SetLastScope({"global", "", ""}));
  EXPECT_FALSE(service_.SetStreamingTarget({.kind = "global"}));
  EXPECT_FALSE(service_.SetSimInstallPath("rf2", "x"));
  EXPECT_EQ(ReadFile(), "{not json");
  // A whole save from the page repairs it.
  ASSERT_TRUE(service_.Save(DesktopPreferences{.autostart = true}));
  EXPECT_TRUE(service_.Load()->autostart);
}

TEST_F(ConfigServiceTest, RacingSettersKeepBothUpdates) {
  constexpr int kRounds = 50;
  std::thread scopes([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(service_.SetLastScope({"user", "", fmt::format("h{}", i)}));
    }
  });
  std::thread targets([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(service_.SetStreamingTarget({.kind = "user", .userId = fmt::format("u{}", i)}));
    }
  });
  scopes.join();
  targets.join();
  EXPECT_EQ(service_.GetLastScope().handle, fmt::format("h{}", kRounds - 1));
  EXPECT_EQ(service_.GetStreamingTarget().userId, fmt::format("u{}", kRounds - 1));
}

TEST_F(ConfigServiceTest, BoundOperationsCheckTheirArguments) {
  Registry registry;
  ASSERT_TRUE(RegisterConfigService(registry, service_));
  struct Case {
    const char* method;
    json args;
    const char* error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"Load", json::array({1}), "ConfigService.Load: expected 0 argument(s), got 1"},
      {"Save", json::array({json{{"autostart", "yes"}}}),
       "ConfigService.Save: autostart must be a boolean"},
      {"SetLastScope", json::array({"user"}),
       "ConfigService.SetLastScope: argument 1 must be an object, got string"},
      {"SetSimInstallPath", json::array({"RF2", "x"}),
       "ConfigService.SetSimInstallPath: invalid sim \"RF2\""},
      {"SetLastScope", json::array({json{{"kind", "user"}, {"handle", "me"}}}), ""},
      {"Set", json::array({"rf2", "C:\\rF2"}), ""},
  };
  for (const Case& c : cases) {
    auto result = registry.Call("ConfigService", c.method, c.args);
    if (*c.error == '\0') {
      EXPECT_TRUE(result) << c.method << ": " << result.error().Message();
    } else {
      ASSERT_FALSE(result) << c.method;
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
  auto scope = registry.Call("ConfigService", "GetLastScope", json::array());
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, (json{{"kind", "user"}, {"slug", ""}, {"handle", "me"}}));
  auto path = registry.Call("ConfigService", "Get", json::array({"rf2"}));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "C:\\rF2");
}

}  // namespace
}  // namespace stintra::services
