#include "services/desktop_services.h"

#include <utility>

#include "base/log.h"
#include "services/plugin_diagnostics.h"
#include "services/registry.h"
#include "services/user_files.h"

namespace stintra::services {

namespace {

base::Result<std::string> PathOr(std::string given, base::Result<std::string> (*fallback)()) {
  if (!given.empty()) return given;
  return fallback();
}

}  // namespace

base::Result<std::unique_ptr<DesktopServices>> DesktopServices::New(DesktopServicesOptions o) {
  if (o.events == nullptr || o.clock == nullptr) {
    return base::Fail("desktop services: an event sink and a clock are required");
  }
  auto preferences = PathOr(std::move(o.preferencesPath), DefaultPreferencesPath);
  if (!preferences) return base::Fail(base::Error::Wrap("preferences path", preferences.error()));
  auto cache = PathOr(std::move(o.cachePath), DefaultCachePath);
  if (!cache) return base::Fail(base::Error::Wrap("cache path", cache.error()));

  std::unique_ptr<DesktopServices> s(new DesktopServices());
  if (o.keys != nullptr) {
    s->keys_ = o.keys;
  } else {
    auto keyPath = PathOr(std::move(o.apiKeyPath), DefaultApiKeyPath);
    if (!keyPath) return base::Fail(base::Error::Wrap("device key path", keyPath.error()));
    s->ownKeys_ = std::make_unique<FileApiKeySource>(std::move(*keyPath));
    s->keys_ = s->ownKeys_.get();
  }
  siminstaller::ProcessSource* processes = o.processes;
  if (processes == nullptr) {
    s->ownProcesses_ = std::make_unique<siminstaller::SystemProcesses>();
    processes = s->ownProcesses_.get();
  }
  s->config_ = std::make_unique<ConfigService>(std::move(*preferences));
  s->cache_ = std::make_unique<LocalCacheService>(std::move(*cache), *o.clock);
  s->live_ = std::make_unique<LocalLiveService>(*o.events, *o.clock);
  s->live_->SetCacheService(s->cache_.get());
  s->connector_ = std::make_unique<ConnectorService>(ConnectorServiceOptions{
      .keys = s->keys_,
      .config = s->config_.get(),
      .events = o.events,
      .clock = o.clock,
      .firstFactory =
          [processes,
           lmuData = std::move(o.lmuData)](const std::map<std::string, std::string>& installPaths) {
            return PluginDiagnosticsFactory(*processes, installPaths, lmuData);
          },
      .runtimeOptions = std::move(o.runtimeOptions),
      .monitorVersion = std::move(o.monitorVersion),
      .environment = std::move(o.environment),
      .lapSpoolDir = std::move(o.lapSpoolDir)});
  s->connector_->SetLocalLiveService(s->live_.get());
  return s;
}

DesktopServices::~DesktopServices() {
  Shutdown();
}

base::Status DesktopServices::Register(Registry& registry) {
  for (const auto& bind : {
           +[](Registry&r, DesktopServices&s) { return RegisterConfigService(r, *s.config_); },
           +[](Registry&r, DesktopServices&s) { return RegisterLocalLiveService(r, *s.live_); },
           +[](Registry&r, DesktopServices&s) { return RegisterLocalCacheService(r, *s.cache_); },
           +[](Registry&r, DesktopServices&s) {
             return RegisterConnectorService(r, *s.connector_);
           },
       }) {
    if (auto ok = bind(registry, *this); !ok) return ok;
  }
  return {};
}

void DesktopServices::Autostart() {
  auto prefs = config_->Load();
  if (!prefs) {
    base::log::Printf("load desktop preferences: {}", prefs.error());
    return;
  }
  if (!prefs->autostart) return;
  autostart_.Go("autostart", [this] {
    if (auto started = connector_->Start(); !started) {
      base::log::Printf("autostart connector: {}", started.error());
    }
  });
}

void DesktopServices::Shutdown() {
  if (connector_) connector_->StopForExit();
  // A start still in flight stops its own runtime once the stop above has moved on.
  autostart_.Wait();
  if (live_) live_->DrainCache();
}

}  // namespace stintra::services
