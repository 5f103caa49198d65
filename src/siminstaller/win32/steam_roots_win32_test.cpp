#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "siminstaller/steam_roots.h"

namespace stintra::siminstaller {
namespace {

using ::testing::ElementsAre;

TEST(DefaultSteamRootsWin32, ProgramFilesX86ThenProgramFiles) {
  const std::map<std::string, std::string> vars{{"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                                                {"ProgramFiles", "C:\\Program Files"}};
  const EnvReader env = [&vars](const char* name) {
    const auto it = vars.find(name);
    return it != vars.end() ? it->second : std::string();
  };
  EXPECT_THAT(DefaultSteamRoots(env),
              ElementsAre("C:\\Program Files (x86)\\Steam", "C:\\Program Files\\Steam"));
}

}  // namespace
}  // namespace stintra::siminstaller
