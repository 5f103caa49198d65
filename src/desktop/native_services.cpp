#include "desktop/native_services.h"

namespace stintra::desktop {

using base::Fail;

namespace {

// Where users get the rFactor 2 shared memory map plug-in.
constexpr const char* kPluginDownloadURL =
    "https://github.com/TheIronWolfModding/rF2SharedMemoryMapPlugin/releases";

services::DesktopEnvironment EnvironmentOf(const buildconfig::MonitorConfig& monitor) {
  return services::DesktopEnvironment{
      .WebBaseURL = monitor.WebBaseURL,
      .APIBaseURL = monitor.APIBaseURL,
      .IngestURL = monitor.IngestURL,
      .IngestTLS = monitor.IngestTLS,
      .UpdateFeedBaseURL = monitor.UpdateFeedBaseURL,
  };
}

}  // namespace

std::string BuildVersion() {
  return STINTRA_BUILD_VERSION;
}
std::string BuildUpdateChannel() {
  return STINTRA_BUILD_UPDATE_CHANNEL;
}

base::Result<std::unique_ptr<NativeServices>> NativeServices::Build(
    const buildconfig::Config& config, const ServiceHooks& hooks, services::Registry& registry) {
  std::unique_ptr<NativeServices> s(new NativeServices());
  const auto& monitor = config.Monitor;
  // One process source for the connector's plug-in check and the plug-in setup.
  s->processes_ = std::make_unique<siminstaller::SystemProcesses>();
  s->tokens_ = std::make_unique<services::TokenStore>(services::DefaultTokenStorePath());
  s->auth_ = std::make_unique<services::AuthService>(services::AuthServiceDeps{
      .webBaseURL = monitor.WebBaseURL,
      .apiBaseURL = monitor.APIBaseURL,
      .store = s->tokens_.get(),
      .events = hooks.events,
      .browser = hooks.browser,
      .clock = hooks.clock,
      .transport = nullptr,
      .hostName = nullptr,
  });
  auto bundle = services::DesktopServices::New(services::DesktopServicesOptions{
      .events = hooks.events,
      .clock = hooks.clock,
      .environment = EnvironmentOf(monitor),
      .keys = s->tokens_.get(),
      .processes = s->processes_.get(),
  });
  if (!bundle) return Fail(bundle.error());
  s->bundle_ = std::move(*bundle);
  s->installPaths_ = std::make_unique<services::PreferencesOverrideStore>(s->bundle_->Config());
  s->simInstaller_ =
      std::make_unique<services::SimInstallerService>(services::SimInstallerService::Options{
          .overrides = s->installPaths_.get(),
          .browser = hooks.browser,
          .processes = s->processes_.get(),
          .downloadURL = kPluginDownloadURL,
      });
  s->updates_ = services::UpdateService::NewUpdateServiceWithEnvironment(
      BuildVersion(), BuildUpdateChannel(), monitor.UpdateFeedBaseURL, *hooks.events,
      *hooks.lifecycle, *hooks.clock, hooks.updateProgram);
  if (auto registered = s->Register(registry); !registered) return Fail(registered.error());
  return s;
}

base::Status NativeServices::Register(services::Registry& registry) {
  if (auto r = services::RegisterTokenStoreService(registry, *tokens_); !r) return r;
  if (auto r = services::RegisterAuthService(registry, *auth_); !r) return r;
  if (auto r = bundle_->Register(registry); !r) return r;
  if (auto r = services::RegisterSimInstallerService(registry, *simInstaller_); !r) return r;
  return services::RegisterUpdateService(registry, *updates_);
}

NativeServices::~NativeServices() {
  // Streaming first, so queued laps go out while everything else still exists.
  if (bundle_) bundle_->Shutdown();
  updates_.reset();
}

}  // namespace stintra::desktop
