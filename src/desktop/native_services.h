#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "runtime/buildconfig/buildconfig.h"
#include "services/auth_service.h"
#include "services/desktop_services.h"
#include "services/registry.h"
#include "services/shell.h"
#include "services/sim_installer_service.h"
#include "services/token_store.h"
#include "services/update_service.h"
#include "siminstaller/processes.h"

namespace stintra::desktop {

// The version and update channel this executable was built with.
std::string BuildVersion();
std::string BuildUpdateChannel();

// What the native services act through: all owned by the host and outliving the services.
struct ServiceHooks {
  services::EventSink* events = nullptr;
  services::Browser* browser = nullptr;
  services::Lifecycle* lifecycle = nullptr;
  base::Clock* clock = nullptr;
  std::string updateProgram;  // empty: the build's, beside the executable
};

// Every service the page calls, built from the build profile and registered by name: the token
// store and sign-in, the preferences, local live view, local cache and connector (one bundle),
// the plug-in setup and the updater. The window service is the host's own.
// Destroying it stops streaming and the updater; the host stops calling it first.
class NativeServices {
 public:
  static base::Result<std::unique_ptr<NativeServices>> Build(const buildconfig::Config& config,
                                                             const ServiceHooks& hooks,
                                                             services::Registry& registry);
  ~NativeServices();

 private:
  NativeServices() = default;
  base::Status Register(services::Registry& registry);

  // Before the bundle, which reads it until it is destroyed.
  std::unique_ptr<siminstaller::SystemProcesses> processes_;
  std::unique_ptr<services::TokenStore> tokens_;
  std::unique_ptr<services::AuthService> auth_;
  std::unique_ptr<services::DesktopServices> bundle_;
  std::unique_ptr<services::PreferencesOverrideStore> installPaths_;
  std::unique_ptr<services::SimInstallerService> simInstaller_;
  std::unique_ptr<services::UpdateService> updates_;
};

}  // namespace stintra::desktop
