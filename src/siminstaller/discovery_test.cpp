#include "siminstaller/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "siminstaller/rf2/variant.h"
#include "siminstaller/test_fakes.h"
#include "siminstaller/test_tree.h"

namespace stintra::siminstaller {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A Steam lookup answering from a table, counting its calls.
class FakeProvider final : public PathProvider {
 public:
  std::string override;
  base::Result<std::string> steam = std::string();

  std::string UserOverride(const Sim& /*sim*/) override { return override; }
  base::Result<std::string> SteamLookup(const Sim& /*sim*/) override { return steam; }
  base::Status SetOverride(const Sim& /*sim*/, const std::string& path) override {
    override = path;
    return {};
  }
};

TEST(DiscoveryTest, OverrideThenSteamThenRunningProcessesWithoutDuplicates) {
  FakeProvider provider;
  provider.override = "/games/rF2";
  provider.steam = std::string("/GAMES/rf2/");
  testing::FakeProcesses processes;
  processes.Add("rFactor2.exe", 10, "/srv/rF2/Bin64/rFactor2.exe");
  processes.Add("rFactor2.exe", 11, "/elsewhere/rFactor2.exe");  // not in Bin64: no install
  processes.Add("rFactor2.exe", 12, std::nullopt);               // image unreadable
  processes.Add("rFactor2 Dedicated.exe", 13, "/srv/Dedicated/rFactor2 Dedicated.exe");
  processes.Add("rFactor2.exe", 14, "/games/rF2/Bin64/rFactor2.exe");

  EXPECT_THAT(DiscoverInstalls(provider, processes, Sim::RF2(), &rf2::InstallDirFromExe),
              ElementsAre("/games/rF2", "/srv/Dedicated", "/srv/rF2"));
  // Without the executable rule running processes add nothing.
  EXPECT_THAT(DiscoverInstalls(provider, processes, Sim::RF2(), nullptr),
              ElementsAre("/games/rF2"));
}

TEST(DiscoveryTest, FailingSourcesAddNothing) {
  FakeProvider provider;
  provider.steam = base::Fail("open Steam registry key: not found");
  testing::FakeProcesses processes;
  processes.FailWith("process discovery unsupported on this platform");
  EXPECT_THAT(DiscoverInstalls(provider, processes, Sim::LMU(), &rf2::InstallDirFromExe),
              IsEmpty());

  provider.override = "/games/LMU/./";
  testing::FakeProcesses running;
  running.Add("Le Mans Ultimate.exe", 5, "/srv/LMU/Le Mans Ultimate.exe");
  EXPECT_THAT(DiscoverInstalls(provider, running, Sim::LMU(), &rf2::InstallDirFromExe),
              ElementsAre("/games/LMU", "/srv/LMU"));
  // The one path for operations without one: the override, or else the Steam error.
  ProviderResolver resolver(provider, Sim::LMU());
  EXPECT_EQ(resolver.Resolve(), "/games/LMU/./");
  provider.override.clear();
  auto resolved = resolver.Resolve();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), "open Steam registry key: not found");
}

TEST(DiscoveryTest, DedupeKeepsTheFirstSpelling) {
  EXPECT_THAT(DedupePaths({"", "/Games/rF2", "/games/rf2/", "/games/rF2/../rF2", "/games/LMU"}),
              ElementsAre("/Games/rF2", "/games/LMU"));
}

// rFactor 2 in a second Steam library, found once and kept for the provider's lifetime.
TEST(DiscoveryTest, SteamLookupIsCachedPerSim) {
  const testing::TempTree tree;
  const std::string steam = tree.Mkdir("Steam");
  const SteamPlaces places{[steam]() -> base::Result<std::string> { return steam; }, {}};
  testing::MemoryOverrides overrides;
  DefaultPathProvider provider(SteamLocator(places), &overrides);
  EXPECT_EQ(provider.SteamLookup(Sim::RF2()), "");
  tree.Write("Steam/steamapps/appmanifest_365960.acf", "AppState {}");
  tree.Mkdir("Steam/steamapps/common/rFactor 2");
  EXPECT_EQ(provider.SteamLookup(Sim::RF2()), "");  // installed later: found after a restart
  EXPECT_EQ(provider.SteamLookup(Sim("ac")), "");
  DefaultPathProvider restarted(SteamLocator(places), &overrides);
  EXPECT_EQ(restarted.SteamLookup(Sim::RF2()), tree.Path("Steam/steamapps/common/rFactor 2"));
}

TEST(DiscoveryTest, SetOverrideAcceptsOnlyExistingFolders) {
  const testing::TempTree tree;
  const std::string dir = tree.Mkdir("Games/rF2");
  const std::string file = tree.Write("Games/file.txt", "x");
  testing::MemoryOverrides overrides;
  DefaultPathProvider provider(SteamLocator({}), &overrides);

  const std::pair<std::string, std::string> refused[] = {
      {tree.Path("Games/absent"), "invalid install path: No such file or directory"},
      {file, "install path must be a directory"},
      {"Games/rF2", "install path must be absolute"},
  };
  for (const auto& [path, message] : refused) {
    auto set = provider.SetOverride(Sim::RF2(), path);
    ASSERT_FALSE(set) << path;
    EXPECT_EQ(set.error().Message(), message) << path;
  }
  ASSERT_TRUE(provider.SetOverride(Sim::RF2(), dir + "/"));
  EXPECT_EQ(provider.UserOverride(Sim::RF2()), dir);
  ASSERT_TRUE(provider.SetOverride(Sim::RF2(), ""));
  EXPECT_EQ(provider.UserOverride(Sim::RF2()), "");

  DefaultPathProvider storeless(SteamLocator({}), nullptr);
  EXPECT_EQ(storeless.UserOverride(Sim::RF2()), "");
  EXPECT_EQ(storeless.SetOverride(Sim::RF2(), dir).error().Message(),
            "no override store configured");
}

}  // namespace
}  // namespace stintra::siminstaller
