#pragma once

// The desktop services this module owns, built and wired for one host: preferences, the local
// cache, the local live view and the connector service. The Qt desktop host and the headless
// tests build the same bundle.

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "runtime/runtime.h"
#include "services/api_key_source.h"
#include "services/config_service.h"
#include "services/connector_service.h"
#include "services/local_cache_service.h"
#include "services/local_live_service.h"
#include "services/shell.h"
#include "siminstaller/processes.h"
#include "siminstaller/rf2/own_interface.h"

namespace stintra::services {

class Registry;

struct DesktopServicesOptions {
  EventSink* events = nullptr;   // required: the host's sink
  base::Clock* clock = nullptr;  // required
  DesktopEnvironment environment{};
  std::string monitorVersion{};
  ApiKeySource* keys = nullptr;  // null: the key file in the user's data folder
  // Empty: the user's folders (an error when they cannot be determined).
  std::string preferencesPath{};
  std::string cachePath{};
  std::string apiKeyPath{};
  std::string lapSpoolDir{};  // where laps wait for the service (ConnectorServiceOptions)
  // Added to every runtime (tests give a monitor with their own process list).
  std::vector<runtime::Option> runtimeOptions{};
  siminstaller::ProcessSource* processes = nullptr;  // null: the system's
  // Whether a running Le Mans Ultimate publishes its own interface (plug-in diagnostics).
  siminstaller::rf2::MappingProbe lmuData = siminstaller::rf2::LMUDataProbe();
};

// Owns the services; destroy it only after the host stopped calling them. Destruction stops
// the connector (letting queued laps go out first) and joins the autostart task.
class DesktopServices {
 public:
  static base::Result<std::unique_ptr<DesktopServices>> New(DesktopServicesOptions options);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // Binds every service of the bundle.
  base::Status Register(Registry& registry);

  // Starts streaming in the background when the autostart preference is on.
  void Autostart();
  // The stop at application exit; idempotent.
  void Shutdown();

  ConfigService& Config() { return *config_; }
  LocalCacheService& Cache() { return *cache_; }
  LocalLiveService& LocalLive() { return *live_; }
  ConnectorService& Connector() { return *connector_; }
  ApiKeySource& Keys() { return *keys_; }

 private:
  DesktopServices() = default;

  std::unique_ptr<siminstaller::ProcessSource> ownProcesses_;
  std::unique_ptr<FileApiKeySource> ownKeys_;
  ApiKeySource* keys_ = nullptr;
  std::unique_ptr<ConfigService> config_;
  std::unique_ptr<LocalCacheService> cache_;
  std::unique_ptr<LocalLiveService> live_;
  std::unique_ptr<ConnectorService> connector_;
  base::TaskGroup autostart_;
};

}  // namespace stintra::services
