#pragma once

// The simulator plug-in setup the page shows: finds the rFactor 2 and Le Mans Ultimate installs,
// reports the shared-memory plug-in of each (or that a Le Mans Ultimate publishing its own
// interface needs none), switches it on or off, keeps the user's install folders and opens the
// plug-in's download page.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "services/shell.h"
#include "siminstaller/discovery.h"
#include "siminstaller/manager.h"
#include "siminstaller/processes.h"
#include "siminstaller/rf2/own_interface.h"
#include "siminstaller/sim_installer.h"
#include "siminstaller/steam.h"

namespace stintra::services {

class ConfigService;
class Registry;

// The user's install folders as the desktop preferences keep them.
class PreferencesOverrideStore final : public siminstaller::OverrideStore {
 public:
  explicit PreferencesOverrideStore(ConfigService& preferences) : preferences_(preferences) {}
  std::string Get(const siminstaller::Sim& sim) override;
  base::Status Set(const siminstaller::Sim& sim, const std::string& path) override;

 private:
  ConfigService& preferences_;
};

// Thread-safe: every operation may run on any thread (the manager guards its own state and
// serialises profile rewrites); nothing here changes after construction.
class SimInstallerService {
 public:
  struct Options {
    siminstaller::OverrideStore* overrides = nullptr;  // required: the user's install folders
    Browser* browser = nullptr;                        // required
    siminstaller::ProcessSource* processes = nullptr;  // required
    std::string downloadURL{};                         // the plug-in's download page
    siminstaller::SteamPlaces steam = siminstaller::PlatformSteamPlaces();
    // Whether a running Le Mans Ultimate publishes its own interface.
    siminstaller::rf2::MappingProbe lmuData = siminstaller::rf2::LMUDataProbe();
  };

  // Everything in `options` must outlive the service.
  explicit SimInstallerService(Options options);
  SimInstallerService(const SimInstallerService&) = delete;
  SimInstallerService& operator=(const SimInstallerService&) = delete;

  std::vector<siminstaller::Status> DetectAll();
  // `sim` is "rf2" or "lmu" ("invalid sim %q" otherwise); `path` one of its installs.
  base::Status Enable(const std::string& sim, const std::string& path);
  base::Status Disable(const std::string& sim, const std::string& path);
  base::Status SetInstallPath(const std::string& sim, const std::string& path);
  base::Status OpenPluginDownloadURL();

  siminstaller::Manager& Manager() { return manager_; }

 private:
  Options options_;
  siminstaller::DefaultPathProvider provider_;
  siminstaller::ProviderResolver rf2Resolver_;
  siminstaller::ProviderResolver lmuResolver_;
  siminstaller::Manager manager_;
};

// The sim named by the page's text: exactly "rf2" or "lmu", else "invalid sim %q".
base::Result<siminstaller::Sim> ParseSim(const std::string& text);

// Binds "SimInstallerService.*".
base::Status RegisterSimInstallerService(Registry& registry, SimInstallerService& service);

}  // namespace stintra::services
