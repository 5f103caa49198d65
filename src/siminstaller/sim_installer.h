#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "siminstaller/sim.h"

namespace stintra::siminstaller {

inline constexpr base::ErrorKind kErrNoInstallDir{"could not locate simulator install directory"};
// The plug-in's state in one install: one row of the page's plug-in table.
struct Status {
  siminstaller::Sim Sim;
  std::string InstallPath;
  bool PluginPresent = false;
  std::string PluginVersion;  // "2.3.0.1"; "" when unreadable
  bool PluginEnabled = false;
  std::string PluginSubdir;
  std::string PluginFile;
  std::string DownloadURL;
  bool NeedsInstall = false;
  bool NeedsEnable = false;
  bool SimRunning = false;
  // What the game is read through: "rF2 plug-in", or "LMU shared memory" for a Le Mans
  // Ultimate that publishes its own; then no plug-in is needed and none is asked for.
  std::string Interface;
  bool PluginNeeded = true;
  std::string Error;  // "" when there is no problem to show
};

// The page's record: "sim", "install_path", ... ("error" only when there is one).
nlohmann::ordered_json ToJson(const Status& status);

// Checks and switches the plug-in of one simulator in its one resolved install.
class SimInstaller {
 public:
  virtual ~SimInstaller() = default;
  virtual siminstaller::Sim Sim() const = 0;
  virtual base::Result<Status> Detect(const base::Context& ctx) = 0;
  virtual base::Status Enable(const base::Context& ctx) = 0;
  virtual base::Status Disable(const base::Context& ctx) = 0;
};

// A SimInstaller that can also work on a given install folder.
class PerInstallSimInstaller : public SimInstaller {
 public:
  virtual base::Result<Status> DetectAt(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Status EnableAt(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Status DisableAt(const base::Context& ctx, const std::string& path) = 0;
};

}  // namespace stintra::siminstaller
