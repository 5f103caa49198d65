#include "services/plugin_diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "services/test_support.h"

namespace stintra::services {
namespace {

namespace fs = std::filesystem;

class FixedProcesses final : public siminstaller::ProcessSource {
 public:
  base::Result<syscalls::ProcessesByName> ByName(const std::vector<std::string>&) override {
    return syscalls::ProcessesByName{};
  }
  base::Result<std::string> ImagePath(std::uint32_t pid) override {
    if (pid == 42) return exe;
    return base::Fail("no such process");
  }
  std::string exe;
};

class PluginDiagnosticsTest : public ::testing::Test {
 protected:
  // A dedicated server's install folder is the folder of its executable.
  PluginDiagnosticsTest() { processes_.exe = (install_ / "rFactor2 Dedicated.exe").string(); }

  void InstallPlugin(const std::string& profile) {
    fs::create_directories(install_ / "Bin64" / "Plugins");
    std::ofstream(install_ / "Bin64" / "Plugins" / "rFactor2SharedMemoryMapPlugin64.dll") << "MZ";
    fs::create_directories(install_ / "UserData" / "player");
    std::ofstream(install_ / "UserData" / "player" / "CustomPluginVariables.JSON") << profile;
  }
  std::vector<std::string> Diagnose(monitor::Instance instance,
                                    std::map<std::string, std::string> paths = {},
                                    const siminstaller::rf2::MappingProbe& ownMapping = {}) {
    const base::log::Capture capture;
    DiagnoseInstance(processes_, paths, instance, ownMapping);
    return capture.Lines();
  }
  static monitor::Instance RF2(std::uint32_t pid) {
    return monitor::Instance{.ID = fmt::format("rf2:{}", pid),
                             .PID = pid,
                             .ProcessName = "rFactor2 Dedicated.exe",
                             .Game = monitor::Game::kRF2};
  }

  const testing::TempFolder folder_;
  const fs::path install_ = folder_.Path("rFactor 2");
  FixedProcesses processes_;
};

TEST_F(PluginDiagnosticsTest, AnInstallWithoutDllAndSwitchReportsBothIssuesDllFirst) {
  const auto lines = Diagnose(RF2(42));
  ASSERT_EQ(lines.size(), 1u);
  const std::string dir = install_.string();
  EXPECT_EQ(lines[0], fmt::format("WARN rf2 shared memory plugin not ready source=rf2:42 "
                                  "process=\"rFactor2 Dedicated.exe\" pid=42 install_path=\"{0}\" "
                                  "install_path_source=process issues=\"plugin DLL missing at "
                                  "{0}/Bin64/Plugins/rFactor2SharedMemoryMapPlugin64.dll; "
                                  "CustomPluginVariables.JSON missing at "
                                  "{0}/UserData/player/CustomPluginVariables.JSON\"",
                                  dir))
      << lines[0];
}

TEST_F(PluginDiagnosticsTest, AnEnabledPluginIsReady) {
  InstallPlugin(R"({"rFactor2SharedMemoryMapPlugin64.dll": {" Enabled": 1}})");
  const auto lines = Diagnose(RF2(42));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("INFO rf2 shared memory plugin ready source=rf2:42 "))
      << lines[0];
  EXPECT_NE(lines[0].find("install_path_source=process"), std::string::npos) << lines[0];
}

TEST_F(PluginDiagnosticsTest, ASwitchedOffPluginNamesTheKeyToSet) {
  InstallPlugin(R"({"rFactor2SharedMemoryMapPlugin64.dll": {" Enabled": 0}})");
  const auto issues = PluginIssues(install_.string());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(
      issues[0],
      fmt::format("CustomPluginVariables.JSON must contain "
                  "\"rFactor2SharedMemoryMapPlugin64.dll\" with \" Enabled\":1 at {}",
                  (install_ / "UserData" / "player" / "CustomPluginVariables.JSON").string()));
}

TEST_F(PluginDiagnosticsTest, WhereTheInstallFolderComesFrom) {
  // No process ID and no setting: the check is skipped with the reason.
  auto lines = Diagnose(RF2(0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN rf2 shared memory plugin check skipped source=rf2:0"));
  EXPECT_NE(lines[0].find("err=\"missing process pid and no sim_installer.install_paths.rf2 "
                          "override configured\""),
            std::string::npos)
      << lines[0];
  // The user's setting serves when the process cannot be asked.
  auto path = RF2InstallPath(processes_, 7, "D:\\rF2");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->origin, "config");
  // A running process wins over the setting.
  path = RF2InstallPath(processes_, 42, "D:\\rF2");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->dir, install_.string());
  EXPECT_EQ(path->origin, "process");
  auto failed = RF2InstallPath(processes_, 7, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("could not resolve process exe path: "));
}

TEST_F(PluginDiagnosticsTest, TheGamesAreCheckedByTheRuleOfTheirSimulator) {
  // rFactor 2's game sits in Bin64 below its install folder; Le Mans Ultimate's in the folder
  // itself, with the plug-in in Plugins. Each may fall back to its own configured path.
  const fs::path lmu = folder_.Path("Le Mans Ultimate");
  fs::create_directories(lmu / "Plugins");
  std::ofstream(lmu / "Plugins" / "rFactor2SharedMemoryMapPlugin64.dll") << "MZ";
  fs::create_directories(lmu / "UserData" / "player");
  std::ofstream(lmu / "UserData" / "player" / "CustomPluginVariables.JSON")
      << R"({"rFactor2SharedMemoryMapPlugin64.dll": {" Enabled": 1}})";
  InstallPlugin(R"({"rFactor2SharedMemoryMapPlugin64.dll": {" Enabled": 1}})");
  const struct {
    std::string process;
    fs::path exe;
    fs::path install;
  } cases[] = {
      {"rFactor2.exe", install_ / "Bin64" / "rFactor2.exe", install_},
      {"Le Mans Ultimate.exe", lmu / "Le Mans Ultimate.exe", lmu},
  };
  for (const auto& c : cases) {
    processes_.exe = c.exe.string();
    const auto lines = Diagnose(monitor::Instance{
        .ID = "rf2:42", .PID = 42, .ProcessName = c.process, .Game = monitor::Game::kRF2Client});
    ASSERT_EQ(lines.size(), 1u) << c.process;
    EXPECT_TRUE(lines[0].starts_with("INFO rf2 shared memory plugin ready source=rf2:42 "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(
        fmt::format("pid=42 install_path=\"{}\" install_path_source=process", c.install.string())))
        << lines[0];
  }

  // An rFactor2.exe outside Bin64 gives no folder.
  processes_.exe = (install_ / "rFactor2.exe").string();
  auto lines = Diagnose(monitor::Instance{
      .ID = "rf2:42", .PID = 42, .ProcessName = "rFactor2.exe", .Game = monitor::Game::kRF2Client});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not infer rF2 install directory from exe path"), std::string::npos)
      << lines[0];

  // Without a process, Le Mans Ultimate's own setting serves.
  lines = Diagnose(
      monitor::Instance{
          .ID = "rf2:0", .ProcessName = "Le Mans Ultimate.exe", .Game = monitor::Game::kRF2Client},
      {{"rf2", install_.string()}, {"lmu", lmu.string()}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(fmt::format("install_path=\"{}\" install_path_source=config", lmu.string())),
      std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].starts_with("INFO rf2 shared memory plugin ready")) << lines[0];
}

// A Le Mans Ultimate that publishes its own interface (its header in the install, or the running
// game's mapping) is read without the plug-in: no warning about it. rFactor 2 is always checked.
TEST_F(PluginDiagnosticsTest, AGameWithItsOwnInterfaceNeedsNoPlugin) {
  const fs::path lmu = folder_.Path("Le Mans Ultimate");
  const auto notNeeded = [](std::uint32_t pid, std::string_view where) {
    return fmt::format(
        "INFO rf2 shared memory plugin not needed source=rf2:{0} "
        "process=\"Le Mans Ultimate.exe\" pid={0}{1} interface=\"LMU shared memory\"",
        pid, where);
  };
  const std::string fromProcess =
      fmt::format(" install_path=\"{}\" install_path_source=process", lmu.string());
  const struct {
    const char* name;
    const char* process;
    std::uint32_t pid;
    bool header;
    bool mapping;
    std::string line;  // the whole line, or the start of a warning
  } cases[] = {
      {"header", "Le Mans Ultimate.exe", 42, true, false, notNeeded(42, fromProcess)},
      {"mapping", "Le Mans Ultimate.exe", 42, false, true, notNeeded(42, fromProcess)},
      {"mapping without install", "Le Mans Ultimate.exe", 0, false, true, notNeeded(0, "")},
      {"neither", "Le Mans Ultimate.exe", 42, false, false,
       "WARN rf2 shared memory plugin not ready source=rf2:42"},
      {"rFactor 2 beside a mapping", "rFactor2.exe", 42, true, true,
       "WARN rf2 shared memory plugin not ready source=rf2:42"},
  };
  fs::create_directories(install_ / "Bin64");
  for (const auto& c : cases) {
    fs::remove_all(lmu);
    fs::create_directories(lmu);
    if (c.header) {
      for (const fs::path& root : {lmu, install_}) {
        fs::create_directories(root / "Support" / "SharedMemoryInterface");
        std::ofstream(root / "Support" / "SharedMemoryInterface" / "SharedMemoryInterface.hpp")
            << "// interface";
      }
    }
    const bool rf2 = std::string_view(c.process) == "rFactor2.exe";
    processes_.exe = ((rf2 ? install_ / "Bin64" : lmu) / c.process).string();
    const auto lines =
        Diagnose(monitor::Instance{.ID = fmt::format("rf2:{}", c.pid),
                                   .PID = c.pid,
                                   .ProcessName = c.process,
                                   .Game = rf2 ? monitor::Game::kRF2Client : monitor::Game::kLMU},
                 {}, [&c] { return c.mapping; });
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << c.name << ": " << lines[0];
    if (c.line.starts_with("INFO")) {
      EXPECT_EQ(lines[0], c.line) << c.name;
    }
  }
}

TEST_F(PluginDiagnosticsTest, OtherGamesAreIgnored) {
  for (auto game : {monitor::Game::kIRacing, monitor::Game::kAC}) {
    EXPECT_TRUE(Diagnose(monitor::Instance{.ID = "x:1", .PID = 1, .Game = game}).empty());
  }
}

}  // namespace
}  // namespace stintra::services
