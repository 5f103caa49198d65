#include "siminstaller/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "siminstaller/rf2/installer.h"
#include "siminstaller/rf2/profile.h"
#include "siminstaller/test_fakes.h"
#include "siminstaller/test_tree.h"
#include "syscalls/testing/file_version_image.h"

namespace stintra::siminstaller {
namespace {

using ::testing::ElementsAre;

constexpr const char* kDownloadURL = "https://example.test/rf2-shared-memory-plugin";
constexpr std::string_view kPlugin = "rFactor2SharedMemoryMapPlugin64.dll";
constexpr std::string_view kProfile = R"({
	"rFactor2SharedMemoryMapPlugin64.dll":
	{
		" Enabled": 0,
		"UnsubscribedBuffersMask": 160
	},
	"rf2la.dll":
	{
		" Enabled": 1
	}
})";
constexpr std::string_view kNotFound =
    "player profile not found; launch the simulator once to create it, then retry";

// A Steam root with two libraries and rFactor 2 in the second (its DLL carrying the version
// 2.3.0.1, its profile holding another plug-in); Le Mans Ultimate in a folder the user chose,
// with neither DLL nor player profile yet.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string steam = tree_.Mkdir("Steam");
    const std::string library = tree_.Mkdir("Library2");
    tree_.Write("Steam/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" +
                                                          steam + "\" } \"1\" { \"path\" \"" +
                                                          library + "\" } }");
    tree_.Write("Library2/steamapps/appmanifest_365960.acf", R"("AppState" {})");
    rf2_ = tree_.Mkdir("Library2/steamapps/common/rFactor 2");
    tree_.Write("Library2/steamapps/common/rFactor 2/Bin64/rFactor2.exe", "MZ");
    const auto dll = syscalls::testing::BuildPEImage();
    tree_.Write("Library2/steamapps/common/rFactor 2/Bin64/Plugins/" + std::string(kPlugin),
                std::string_view(reinterpret_cast<const char*>(dll.data()), dll.size()));
    tree_.Write("Library2/steamapps/common/rFactor 2/UserData/player/CustomPluginVariables.JSON",
                kProfile);
    lmu_ = tree_.Mkdir("LMU");
    tree_.Write("LMU/Le Mans Ultimate.exe", "MZ");
    ASSERT_TRUE(overrides_.Set(Sim::LMU(), lmu_));

    provider_ = std::make_unique<DefaultPathProvider>(
        SteamLocator({[steam]() -> base::Result<std::string> { return steam; }, {}}), &overrides_);
    manager_ = std::make_unique<Manager>(*provider_, processes_, &rf2::InstallDirFromExe);
    for (const rf2::Variant& variant : {rf2::RF2Variant(), rf2::LMUVariant()}) {
      resolvers_.push_back(std::make_unique<ProviderResolver>(*provider_, variant.Sim));
      manager_->Register(std::make_shared<rf2::Installer>(variant, *resolvers_.back(), processes_,
                                                          kDownloadURL, [this] {
                                                            ++mappingProbes_;
                                                            return mappingLive_;
                                                          }));
    }
  }

  std::string RF2Profile() const { return rf2_ + "/UserData/player/CustomPluginVariables.JSON"; }

  testing::TempTree tree_;
  std::string rf2_;
  std::string lmu_;
  testing::MemoryOverrides overrides_;
  testing::FakeProcesses processes_;
  std::unique_ptr<DefaultPathProvider> provider_;
  std::vector<std::unique_ptr<ProviderResolver>> resolvers_;
  std::unique_ptr<Manager> manager_;
  const base::Context ctx_ = base::Context::Background();
  bool mappingLive_ = false;  // whether the game's own mapping is published
  int mappingProbes_ = 0;
};

TEST_F(ManagerTest, DetectAllReportsEveryInstall) {
  processes_.Add("rFactor2.exe", 7, rf2_ + "/Bin64/rFactor2.exe");
  const std::vector<Status> statuses = manager_->DetectAll(ctx_);
  ASSERT_EQ(statuses.size(), 2U);

  const Status& lmu = statuses[0];
  EXPECT_EQ(lmu.Sim, Sim::LMU());
  EXPECT_EQ(lmu.InstallPath, lmu_);
  EXPECT_FALSE(lmu.PluginPresent);
  EXPECT_TRUE(lmu.NeedsInstall);
  EXPECT_TRUE(lmu.NeedsEnable);
  EXPECT_FALSE(lmu.SimRunning);
  EXPECT_EQ(lmu.Error, kNotFound);
  EXPECT_EQ(lmu.PluginSubdir, "Plugins");

  const nlohmann::ordered_json rf2 = ToJson(statuses[1]);
  EXPECT_EQ(rf2, nlohmann::ordered_json::parse(R"({
    "sim": "rf2", "install_path": ")" + rf2_ + R"(", "plugin_present": true,
    "plugin_version": "2.3.0.1", "plugin_enabled": false,
    "plugin_subdir": ")" + (std::filesystem::path("Bin64") / "Plugins").string() +
                                               R"(",
    "plugin_file": "rFactor2SharedMemoryMapPlugin64.dll",
    "download_url": "https://example.test/rf2-shared-memory-plugin", "needs_install": false,
    "needs_enable": true, "sim_running": true, "interface": "rF2 plug-in",
    "plugin_needed": true})"));
}

// Le Mans Ultimate builds with an interface of their own need no plug-in: the interface's header
// in the install says so, and so does the game's mapping while the game runs from there.
TEST_F(ManagerTest, AnLMUPublishingItsOwnInterfaceNeedsNoPlugin) {
  const std::string header = "LMU/Support/SharedMemoryInterface/SharedMemoryInterface.hpp";
  const struct {
    const char* name;
    bool header;
    const char* runningFrom;  // below the tree; null: not running
    bool mapping;
    bool own;
  } cases[] = {
      {"neither", false, nullptr, false, false},
      {"the header", true, nullptr, false, true},
      {"the mapping of the game running here", false, "LMU", true, true},
      {"the mapping of a game running elsewhere", false, "Other", true, false},
      {"the game running here without the mapping", false, "LMU", false, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tree_.Path(header));
    if (c.header) tree_.Write(header, "// interface");
    processes_.Clear();
    if (c.runningFrom != nullptr) {
      processes_.Add("Le Mans Ultimate.exe", 9,
                     tree_.Path(std::string(c.runningFrom) + "/Le Mans Ultimate.exe"));
    }
    mappingLive_ = c.mapping;
    // A game running elsewhere adds its own folder as an install: look at the chosen one.
    const std::vector<Status> statuses = manager_->DetectAll(ctx_);
    const auto lmu = std::ranges::find(statuses, lmu_, &Status::InstallPath);
    const auto rf2 = std::ranges::find(statuses, Sim::RF2(), &Status::Sim);
    ASSERT_NE(lmu, statuses.end()) << c.name;
    ASSERT_NE(rf2, statuses.end()) << c.name;
    EXPECT_EQ(lmu->Interface, c.own ? "LMU shared memory" : "rF2 plug-in") << c.name;
    EXPECT_EQ(lmu->PluginNeeded, !c.own) << c.name;
    EXPECT_EQ(lmu->NeedsInstall, !c.own) << c.name;
    EXPECT_EQ(lmu->NeedsEnable, !c.own) << c.name;
    EXPECT_EQ(lmu->Error, c.own ? "" : kNotFound) << c.name;
    EXPECT_EQ(rf2->Interface, "rF2 plug-in") << c.name;
    EXPECT_TRUE(rf2->PluginNeeded) << c.name;
  }

  // A running game found in no install is judged by its mapping alone.
  ASSERT_TRUE(overrides_.Set(Sim::LMU(), ""));
  processes_.Clear();
  processes_.Add("Le Mans Ultimate.exe", 9, std::nullopt);
  mappingLive_ = true;
  const Status lmu = manager_->DetectAll(ctx_)[0];
  EXPECT_TRUE(lmu.SimRunning);
  EXPECT_FALSE(lmu.PluginNeeded);
  EXPECT_FALSE(lmu.NeedsInstall);
  EXPECT_EQ(lmu.Error, "");
}

TEST_F(ManagerTest, TheMappingIsAskedOnlyAboutARunningLMU) {
  processes_.Add("rFactor2.exe", 7, rf2_ + "/Bin64/rFactor2.exe");
  mappingLive_ = true;
  const std::vector<Status> statuses = manager_->DetectAll(ctx_);
  EXPECT_EQ(mappingProbes_, 0);
  EXPECT_EQ(statuses[0].Interface, "rF2 plug-in");
  EXPECT_EQ(statuses[1].Interface, "rF2 plug-in");
}

TEST_F(ManagerTest, EnableAndDisableSwitchOnlyThePlugin) {
  ASSERT_TRUE(manager_->Enable(ctx_, Sim::RF2()));
  EXPECT_EQ(rf2::IsPluginEnabled(RF2Profile(), kPlugin), true);
  EXPECT_EQ(rf2::IsPluginEnabled(RF2Profile(), "rf2la.dll"), true);
  EXPECT_FALSE(manager_->DetectAll(ctx_)[1].NeedsEnable);

  ASSERT_TRUE(manager_->DisableAt(ctx_, Sim::RF2(), rf2_ + "/"));
  EXPECT_EQ(rf2::IsPluginEnabled(RF2Profile(), kPlugin), false);
  EXPECT_EQ(tree_.Read("Library2/steamapps/common/rFactor 2/UserData/player/"
                       "CustomPluginVariables.JSON.bak"),
            kProfile);
}

TEST_F(ManagerTest, ChangesAtAPathFromThePageAreChecked) {
  const std::string elsewhere = tree_.Mkdir("Elsewhere/UserData/player");
  tree_.Write("Elsewhere/UserData/player/CustomPluginVariables.JSON", kProfile);
  const struct {
    Sim sim;
    std::string path;
    std::string message;
  } cases[] = {
      {Sim::RF2(), "", "could not locate simulator install directory"},
      {Sim::RF2(), tree_.Path("Elsewhere"),
       "\"" + tree_.Path("Elsewhere") + "\" is not a detected or configured rf2 install"},
      {Sim::RF2(), lmu_, "\"" + lmu_ + "\" is not a detected or configured rf2 install"},
      {Sim::LMU(), lmu_,
       "plugin DLL is not installed; download it from the upstream project and drop it into "
       "the plugins directory"},
      {Sim("ac"), lmu_, "no installer registered for sim \"ac\""},
  };
  for (const auto& c : cases) {
    auto enabled = manager_->EnableAt(ctx_, c.sim, c.path);
    ASSERT_FALSE(enabled) << c.path;
    EXPECT_EQ(enabled.error().Message(), c.message) << c.path;
  }
  // A folder that holds the simulator's executable is an install, even before it is set.
  tree_.Write("Elsewhere/Bin64/rFactor2.exe", "MZ");
  tree_.Write("Elsewhere/Bin64/Plugins/" + std::string(kPlugin), "MZ");
  ASSERT_TRUE(manager_->EnableAt(ctx_, Sim::RF2(), tree_.Path("Elsewhere")));
  EXPECT_EQ(rf2::IsPluginEnabled(elsewhere + "/CustomPluginVariables.JSON", kPlugin), true);
}

TEST_F(ManagerTest, ASimWithoutInstallShowsOnlyWhileRunning) {
  ASSERT_TRUE(overrides_.Set(Sim::LMU(), ""));
  EXPECT_THAT(manager_->DetectAll(ctx_), ::testing::SizeIs(1));

  processes_.Add("Le Mans Ultimate.exe", 9, std::nullopt);  // running, image unreadable
  const std::vector<Status> statuses = manager_->DetectAll(ctx_);
  ASSERT_EQ(statuses.size(), 2U);
  const Status& lmu = statuses[0];
  EXPECT_EQ(lmu.Sim, Sim::LMU());
  EXPECT_TRUE(lmu.SimRunning);
  EXPECT_TRUE(lmu.NeedsInstall);
  EXPECT_TRUE(lmu.NeedsEnable);
  EXPECT_EQ(lmu.Error,
            "could not locate simulator install directory; configure "
            "sim_installer.install_paths.lmu so the agent can check the plugin DLL and "
            "CustomPluginVariables.JSON");
  auto enabled = manager_->Enable(ctx_, Sim::LMU());
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Message(), "could not locate simulator install directory");
}

TEST_F(ManagerTest, ProblemsOfAnInstallBecomeItsError) {
  tree_.Write("LMU/UserData/player/CustomPluginVariables.JSON", "[1, 2]");
  std::filesystem::remove(rf2_ + "/Bin64/Plugins/" + std::string(kPlugin));
  tree_.Mkdir("Library2/steamapps/common/rFactor 2/Bin64/Plugins/" + std::string(kPlugin));
  const std::vector<Status> statuses = manager_->DetectAll(ctx_);
  ASSERT_EQ(statuses.size(), 2U);
  EXPECT_EQ(statuses[0].Error, "expected object, got [");
  EXPECT_FALSE(statuses[1].PluginPresent);  // a folder where the DLL belongs is no DLL
  EXPECT_TRUE(statuses[1].NeedsInstall);
  auto disabled = manager_->Disable(ctx_, Sim::LMU());
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Message(), lmu_ + ": patch " + lmu_ +
                                            "/UserData/player/CustomPluginVariables.JSON: "
                                            "expected object, got [");
}

TEST_F(ManagerTest, SetInstallPathTakesOnlyTheTwoSims) {
  EXPECT_EQ(manager_->SetInstallPath(Sim("iracing"), lmu_).error().Message(), "invalid sim");
  ASSERT_TRUE(manager_->SetInstallPath(Sim::RF2(), rf2_));
  EXPECT_EQ(manager_->Provider().UserOverride(Sim::RF2()), rf2_);
  EXPECT_THAT(manager_->Installs(Sim::RF2()), ElementsAre(rf2_));
}

TEST(ForEachPathTest, RunsEveryPathAndJoinsTheFailures) {
  std::vector<std::string> seen;
  auto failOdd = [&](const std::string& path) -> base::Status {
    seen.push_back(path);
    if (path == "b" || path == "d") return base::Fail("bad " + path);
    return {};
  };
  EXPECT_TRUE(ForEachPath({"a", "c"}, failOdd));
  EXPECT_EQ(ForEachPath({"a", "b"}, failOdd).error().Message(), "b: bad b");
  EXPECT_EQ(ForEachPath({"b", "c", "d"}, failOdd).error().Message(), "b: bad b\nd: bad d");
  EXPECT_THAT(seen, ElementsAre("a", "c", "a", "b", "b", "c", "d"));
  EXPECT_TRUE(ForEachPath({}, failOdd));
}

}  // namespace
}  // namespace stintra::siminstaller
