#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "siminstaller/discovery.h"
#include "siminstaller/processes.h"
#include "siminstaller/sim_installer.h"

namespace stintra::siminstaller {

// The plug-in installers of every simulator, over the installs discovery finds.
// Thread-safe: `mu_` guards only the installer map and is released before any disk or process
// access; `writeMu_` serialises the profile rewrites, so two changes of one profile never race.
// The two locks are never held together.
class Manager {
 public:
  // `provider` and `processes` must outlive the manager; `installDirFromExe` maps a running
  // executable to its install folder (null: running processes add no install).
  Manager(PathProvider& provider, ProcessSource& processes, InstallDirRule installDirFromExe)
      : provider_(provider), processes_(processes), installDirFromExe_(installDirFromExe) {}

  // Stores `installer` under its sim, replacing one registered before.
  void Register(std::shared_ptr<SimInstaller> installer);

  // One status per discovered install of every sim; a sim without install gets a row only
  // while it runs (with a hint to configure its folder).
  std::vector<Status> DetectAll(const base::Context& ctx);

  // Switches the plug-in in every discovered install of `sim` (or the resolved one).
  base::Status Enable(const base::Context& ctx, const Sim& sim);
  base::Status Disable(const base::Context& ctx, const Sim& sim);
  // Switches the plug-in in the install `path`, which must be one that discovery finds for
  // `sim` (the user's folder, Steam's or a running simulator's) or a folder holding the sim's
  // executable; any other folder is refused, so the page cannot point the edit elsewhere.
  base::Status EnableAt(const base::Context& ctx, const Sim& sim, const std::string& path);
  base::Status DisableAt(const base::Context& ctx, const Sim& sim, const std::string& path);

  // Stores the user's install folder of `sim` ("invalid sim" for any other sim).
  base::Status SetInstallPath(const Sim& sim, const std::string& path);

  PathProvider& Provider() { return provider_; }
  // The discovered installs of `sim`, best first.
  std::vector<std::string> Installs(const Sim& sim);

 private:
  base::Result<std::shared_ptr<SimInstaller>> FindInstaller(const Sim& sim);
  Status StatusWithoutInstall(const base::Context& ctx, SimInstaller& installer);
  base::Status Switch(const base::Context& ctx, const Sim& sim, bool on);
  base::Status SwitchAt(const base::Context& ctx, const Sim& sim, const std::string& path, bool on);
  base::Result<std::string> AcceptedInstall(const Sim& sim, const std::string& path);

  PathProvider& provider_;
  ProcessSource& processes_;
  const InstallDirRule installDirFromExe_;
  std::mutex mu_;
  std::map<Sim, std::shared_ptr<SimInstaller>> installers_;  // guarded by mu_
  std::mutex writeMu_;
};

// Runs `operation` for every path in order, also after failures. Each failure reads
// "<path>: <error>"; one failure is returned as it is, several as one error with a line each.
base::Status ForEachPath(const std::vector<std::string>& paths,
                         const std::function<base::Status(const std::string&)>& operation);

}  // namespace stintra::siminstaller
