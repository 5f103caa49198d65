#include "siminstaller/rf2/variant.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace stintra::siminstaller::rf2 {
namespace {

TEST(VariantTest, InstallDirFromExeByEachSimulatorsRule) {
  struct Case {
    Sim sim;
    const char* exe;
    const char* dir;
  };
  const Case cases[] = {
      {Sim::RF2(), "D:\\rF2\\Bin64\\rFactor2.exe", "D:\\rF2"},
      {Sim::RF2(), "D:\\Srv\\rFactor2 Dedicated.exe", "D:\\Srv"},
      {Sim::RF2(), "D:\\Srv\\Bin64\\RFACTOR2 DEDICATED.EXE", "D:\\Srv\\Bin64"},
      {Sim::RF2(), "D:\\rF2\\bin64\\rFactor2.exe", "D:\\rF2"},
      {Sim::RF2(), "D:\\rF2\\rFactor2.exe", ""},  // not in Bin64
      {Sim::RF2(), "/home/u/rF2/Bin64/rFactor2.exe", "/home/u/rF2"},
      {Sim::RF2(), "/Bin64/rFactor2.exe", "/"},
      {Sim::RF2(), "rFactor2.exe", ""},
      {Sim::RF2(), "", ""},
      {Sim::LMU(), "C:\\LMU\\Le Mans Ultimate.exe", "C:\\LMU"},
      {Sim::LMU(), "/games/LMU/Le Mans Ultimate.exe", "/games/LMU"},
      {Sim::LMU(), "", ""},
      {Sim("iracing"), "C:\\iRacing\\iRacingSim64DX11.exe", ""},
      {Sim("RF2"), "D:\\rF2\\Bin64\\rFactor2.exe", ""},  // keys are case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstallDirFromExe(c.sim, c.exe), c.dir) << c.sim.String() << " " << c.exe;
  }
}

TEST(VariantTest, PluginAndProfileLiveUnderTheInstall) {
  namespace fs = std::filesystem;
  const fs::path root = "/games/rF2";
  EXPECT_EQ(PluginPath(RF2Variant(), root.string()),
            (root / "Bin64" / "Plugins" / "rFactor2SharedMemoryMapPlugin64.dll").string());
  EXPECT_EQ(PluginPath(LMUVariant(), root.string()),
            (root / "Plugins" / "rFactor2SharedMemoryMapPlugin64.dll").string());
  EXPECT_EQ(ProfilePath(LMUVariant(), root.string()),
            (root / "UserData" / "player" / "CustomPluginVariables.JSON").string());
  EXPECT_FALSE(VariantFor(Sim("ac")).has_value());
  EXPECT_TRUE(Sim::LMU().Valid());
  EXPECT_FALSE(Sim("Lmu").Valid());
}

}  // namespace
}  // namespace stintra::siminstaller::rf2
