#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "siminstaller/steam_roots.h"

namespace stintra::siminstaller {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

EnvReader FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    const auto it = vars.find(name);
    return it != vars.end() ? it->second : std::string();
  };
}

TEST(DefaultSteamRootsPosix, NativeThenFlatpakUnderHome) {
  EXPECT_THAT(DefaultSteamRoots(FakeEnv({{"HOME", "/home/r"}})),
              ElementsAre("/home/r/.steam/steam", "/home/r/.local/share/Steam",
                          "/home/r/.var/app/com.valvesoftware.Steam/.local/share/Steam",
                          "/home/r/.var/app/com.valvesoftware.Steam/data/Steam"));
}

TEST(DefaultSteamRootsPosix, DataHomeReplacesLocalShare) {
  EXPECT_THAT(DefaultSteamRoots(FakeEnv({{"HOME", "/home/r"}, {"XDG_DATA_HOME", "/data"}})),
              ElementsAre("/home/r/.steam/steam", "/data/Steam",
                          "/home/r/.var/app/com.valvesoftware.Steam/.local/share/Steam",
                          "/home/r/.var/app/com.valvesoftware.Steam/data/Steam"));
}

TEST(DefaultSteamRootsPosix, NoneWithoutHome) {
  EXPECT_THAT(DefaultSteamRoots(FakeEnv({{"XDG_DATA_HOME", "/data"}})), IsEmpty());
}

}  // namespace
}  // namespace stintra::siminstaller
