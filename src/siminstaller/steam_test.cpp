#include "siminstaller/steam.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "siminstaller/test_tree.h"
#include "syscalls/registry.h"

namespace stintra::siminstaller {
namespace {

using ::testing::HasSubstr;

const SteamGame kRF2{"365960", "rFactor 2"};
const SteamGame kLMU{"2399420", "Le Mans Ultimate"};

// Steam's folder lists itself and a second library as libraryfolders.vdf does today (paths
// written with doubled backslashes where the platform uses them).
std::string LibraryFile(const std::vector<std::string>& paths) {
  std::string text = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string escaped;
    for (const char c : paths[i])
      escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    text += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped +
            "\"\n\t\t\"label\"\t\t\"\"\n\t}\n";
  }
  return text + "}\n";
}

// A Steam root with two libraries: rFactor 2 installed in the second; Le Mans Ultimate's
// manifest in the first but its folder missing there, and the game whole in the second.
struct SteamTree {
  testing::TempTree tree;
  std::string steam = tree.Mkdir("Steam");
  std::string library = tree.Mkdir("Library2");

  SteamTree() {
    tree.Write("Steam/steamapps/libraryfolders.vdf", LibraryFile({steam, library, "relative"}));
    tree.Write("Steam/steamapps/appmanifest_2399420.acf", R"("AppState" { "appid" "2399420" })");
    tree.Write("Library2/steamapps/appmanifest_365960.acf",
               R"("AppState" { "appid" "365960" "installdir" "rFactor 2" })");
    tree.Mkdir("Library2/steamapps/common/rFactor 2/Bin64");
    tree.Write("Library2/steamapps/appmanifest_2399420.acf",
               R"("AppState" { "installdir" "../../../Steam" })");
    tree.Mkdir("Library2/steamapps/common/Le Mans Ultimate");
  }

  SteamPlaces Registered() const {
    return {[path = steam]() -> base::Result<std::string> { return path; }, {}};
  }
};

TEST(SteamTest, FindsGamesInEveryLibrary) {
  const SteamTree s;
  SteamLocator locator(s.Registered());
  EXPECT_EQ(locator.FindGame(kRF2), s.tree.Path("Library2/steamapps/common/rFactor 2"));
  // The manifest's folder name leads outside the library: the game's own folder is used.
  EXPECT_EQ(locator.FindGame(kLMU), s.tree.Path("Library2/steamapps/common/Le Mans Ultimate"));
  EXPECT_EQ(locator.FindGame({"244210", "assettocorsa"}), "");
}

TEST(SteamTest, DefaultFoldersServeWhereNothingIsRegistered) {
  const SteamTree s;
  std::filesystem::create_directory_symlink(s.steam, s.tree.Path("link"));
  const SteamPlaces places{
      []() -> base::Result<std::string> { return base::Fail(syscalls::kErrRegistryUnsupported); },
      {s.tree.Path("absent"), s.tree.Path("link"), s.steam}};
  SteamLocator locator(places);
  EXPECT_EQ(locator.FindGame(kRF2), s.tree.Path("Library2/steamapps/common/rFactor 2"));
}

TEST(SteamTest, ScanFailuresAreKeptAndReturned) {
  const SteamTree s;
  const std::pair<SteamPlaces, std::string> cases[] = {
      {{[]() -> base::Result<std::string> {
          return base::Fail(base::Error::Wrap("open Steam registry key",
                                              base::Error("The system cannot find the file.")));
        },
        {s.tree.Path("absent")}},
       "open Steam registry key: The system cannot find the file."},
  };
  for (const auto& [places, message] : cases) {
    SteamLocator locator(places);
    for (int call = 0; call < 2; ++call) {
      auto found = locator.FindGame(kRF2);
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Message(), message);
    }
  }
}

// A damaged library list costs the libraries it could not say, not Steam: what it says is used,
// the fault is logged once, and the next lookup reads the list again.
TEST(SteamTest, ADamagedLibraryFileCostsOneLibraryAndIsReadAgain) {
  const SteamTree s;
  const std::string listed = LibraryFile({s.steam, s.library});
  const std::string vdf = "Steam/steamapps/libraryfolders.vdf";
  base::log::Capture log;
  // rFactor 2 is in the second library: cut the list inside it.
  s.tree.Write(vdf, listed.substr(0, listed.rfind("\"label\"")) + "\"label");
  s.tree.Write("Steam/steamapps/appmanifest_365960.acf", R"("AppState" {})");
  SteamLocator locator(s.Registered());
  for (int lookup = 0; lookup < 2; ++lookup) {
    EXPECT_EQ(locator.FindGame(kRF2), s.tree.Path("Library2/steamapps/common/rFactor 2"));
    EXPECT_FALSE(locator.Complete());
  }
  EXPECT_EQ(log.Matching("libraryfolders.vdf read in part").size(), 1U);

  // Cut before the second library: Steam's own folder still serves.
  s.tree.Write(vdf, listed.substr(0, listed.find("\t\"1\"")) + "\t\"1\" { \"pa");
  s.tree.Mkdir("Steam/steamapps/common/rFactor 2");
  EXPECT_EQ(locator.FindGame(kRF2), s.tree.Path("Steam/steamapps/common/rFactor 2"));
  EXPECT_EQ(log.Matching("libraryfolders.vdf read in part").size(), 2U) << "a new fault is told";

  s.tree.Write(vdf, listed);
  std::filesystem::remove_all(s.tree.Path("Steam/steamapps/common/rFactor 2"));
  EXPECT_EQ(locator.FindGame(kRF2), s.tree.Path("Library2/steamapps/common/rFactor 2"));
  EXPECT_TRUE(locator.Complete());
}

TEST(SteamTest, AMissingLibraryFileMeansOnlySteamsOwnFolder) {
  const SteamTree s;
  std::filesystem::remove(s.tree.Path("Steam/steamapps/libraryfolders.vdf"));
  s.tree.Write("Steam/steamapps/appmanifest_365960.acf", R"("AppState" {})");
  s.tree.Mkdir("Steam/steamapps/common/rFactor 2");
  SteamLocator locator(s.Registered());
  EXPECT_EQ(locator.FindGame(kRF2), s.tree.Path("Steam/steamapps/common/rFactor 2"));
  EXPECT_EQ(locator.FindGame(kLMU), "");
}

TEST(SteamTest, RegisteredPathErrorsReadInContext) {
  // Without a registry the platform's own error comes through, recognisably.
  auto registered = RegisteredSteamPath();
  if (registered) GTEST_SKIP() << "a Steam registry key exists here";
  EXPECT_THAT(registered.error().Message(), HasSubstr("open Steam registry key: "));
}

}  // namespace
}  // namespace stintra::siminstaller
