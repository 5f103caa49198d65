#include "services/sim_installer_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/buildconfig/buildconfig.h"
#include "services/config_service.h"
#include "services/registry.h"
#include "siminstaller/rf2/profile.h"
#include "siminstaller/test_fakes.h"
#include "siminstaller/test_tree.h"

namespace stintra::services {
namespace {

using nlohmann::json;

class RecordingBrowser final : public Browser {
 public:
  base::Status OpenURL(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

constexpr const char* kPlugin = "rFactor2SharedMemoryMapPlugin64.dll";

// rFactor 2 in the second library of a Steam root, with the plug-in's DLL in place and a
// profile that leaves it off; the preferences in a file of their own.
class SimInstallerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string steam = tree_.Mkdir("Steam");
    const std::string library = tree_.Mkdir("Library2");
    tree_.Write("Steam/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" +
                                                          steam + "\" } \"1\" { \"path\" \"" +
                                                          library + "\" } }");
    tree_.Write("Library2/steamapps/appmanifest_365960.acf", "\"AppState\" {}");
    rf2_ = tree_.Mkdir("Library2/steamapps/common/rFactor 2");
    tree_.Write("Library2/steamapps/common/rFactor 2/Bin64/Plugins/" + std::string(kPlugin), "MZ");
    tree_.Write("Library2/steamapps/common/rFactor 2/UserData/player/CustomPluginVariables.JSON",
                R"({"rFactor2SharedMemoryMapPlugin64.dll": {" Enabled": 0}, "other.dll": {}})");
    lmu_ = tree_.Mkdir("LMU");

    SimInstallerService::Options options;
    options.overrides = &overrides_;
    options.browser = &browser_;
    options.processes = &processes_;
    options.downloadURL = "https://example.test/plugin";
    options.steam = {[steam]() -> base::Result<std::string> { return steam; }, {}};
    options.lmuData = [this] { return lmuData_; };
    service_ = std::make_unique<SimInstallerService>(std::move(options));
    ASSERT_TRUE(RegisterSimInstallerService(registry_, *service_));
  }

  base::Result<json> Call(std::string_view method, json args) {
    return registry_.Call("SimInstallerService", method, args);
  }

  std::string Profile() const { return rf2_ + "/UserData/player/CustomPluginVariables.JSON"; }

  siminstaller::testing::TempTree tree_;
  std::string rf2_;
  std::string lmu_;
  ConfigService preferences_{tree_.Path("desktop-preferences.json")};
  PreferencesOverrideStore overrides_{preferences_};
  RecordingBrowser browser_;
  siminstaller::testing::FakeProcesses processes_;
  bool lmuData_ = false;  // whether a running Le Mans Ultimate publishes its own mapping
  std::unique_ptr<SimInstallerService> service_;
  Registry registry_;
};

TEST_F(SimInstallerServiceTest, DetectEnableAndDisableThroughTheRegistry) {
  auto rows = Call("DetectAll", json::array());
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0]["sim"], "rf2");
  EXPECT_EQ((*rows)[0]["install_path"], rf2_);
  EXPECT_EQ((*rows)[0]["needs_enable"], true);
  EXPECT_EQ((*rows)[0]["download_url"], "https://example.test/plugin");
  EXPECT_FALSE((*rows)[0].contains("error"));

  auto enabled = Call("Enable", json::array({"rf2", rf2_}));
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_EQ(*enabled, json());
  EXPECT_EQ(siminstaller::rf2::IsPluginEnabled(Profile(), kPlugin), true);
  EXPECT_EQ(Call("DetectAll", json::array()).value()[0]["plugin_enabled"], true);

  ASSERT_TRUE(Call("Disable", json::array({"rf2", rf2_})));
  EXPECT_EQ(siminstaller::rf2::IsPluginEnabled(Profile(), kPlugin), false);
}

TEST_F(SimInstallerServiceTest, ARunningLMUWithItsOwnMappingNeedsNoPlugin) {
  processes_.Add("Le Mans Ultimate.exe", 9, lmu_ + "/Le Mans Ultimate.exe");
  lmuData_ = true;
  auto rows = Call("DetectAll", json::array());
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2U);
  const json& lmu = (*rows)[0];
  EXPECT_EQ(lmu["sim"], "lmu");
  EXPECT_EQ(lmu["interface"], "LMU shared memory");
  EXPECT_EQ(lmu["plugin_needed"], false);
  EXPECT_EQ(lmu["needs_install"], false);
  EXPECT_EQ(lmu["needs_enable"], false);
  EXPECT_FALSE(lmu.contains("error"));
  EXPECT_EQ((*rows)[1]["interface"], "rF2 plug-in");
  EXPECT_EQ((*rows)[1]["plugin_needed"], true);
}

TEST_F(SimInstallerServiceTest, BadCallsGiveClearErrors) {
  const std::pair<std::string_view, json> calls[] = {
      {"Enable", json::array({"rf2", ""})},
      {"Enable", json::array({"RF2", rf2_})},
      {"Disable", json::array({"iracing", rf2_})},
      {"SetInstallPath", json::array({"lmu", tree_.Path("absent")})},
      {"Enable", json::array({"rf2", tree_.Path("LMU")})},
  };
  const std::string messages[] = {
      "could not locate simulator install directory",
      "invalid sim \"RF2\"",
      "invalid sim \"iracing\"",
      "invalid install path: No such file or directory",
      "\"" + lmu_ + "\" is not a detected or configured rf2 install",
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    auto result = Call(calls[i].first, calls[i].second);
    ASSERT_FALSE(result) << calls[i].second;
    // The registry names the operation in front of the service's own text.
    EXPECT_EQ(result.error().Message(),
              "SimInstallerService." + std::string(calls[i].first) + ": " + messages[i])
        << calls[i].second;
  }
  EXPECT_FALSE(Call("Enable", json::array({"rf2"})));
  EXPECT_FALSE(Call("DetectAll", json::array({1})));
}

TEST_F(SimInstallerServiceTest, InstallPathsLiveInThePreferences) {
  auto set = Call("SetInstallPath", json::array({"lmu", lmu_ + "/"}));
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(preferences_.GetSimInstallPath("lmu"), lmu_);
  auto rows = Call("DetectAll", json::array());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0]["install_path"], lmu_);
  EXPECT_EQ((*rows)[0]["error"],
            "player profile not found; launch the simulator once to create it, then retry");
  ASSERT_TRUE(Call("SetInstallPath", json::array({"lmu", ""})));
  EXPECT_EQ(preferences_.GetSimInstallPath("lmu"), "");
}

TEST_F(SimInstallerServiceTest, OpensTheDownloadPageOfTheBuildProfile) {
  ASSERT_TRUE(Call("OpenPluginDownloadURL", json::array()));
  EXPECT_THAT(browser_.opened, ::testing::ElementsAre("https://example.test/plugin"));
  for (const char* profile : {"dev", "staging", "production"}) {
    auto config = buildconfig::Load(profile);
    ASSERT_TRUE(config) << profile;
    EXPECT_THAT(config->Monitor.PluginDownloadURL, ::testing::StartsWith("https://")) << profile;
  }
}

}  // namespace
}  // namespace stintra::services
