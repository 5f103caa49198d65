#include "desktop/startup.h"

#include "base/log.h"

namespace stintra::desktop {

namespace log = base::log;

namespace {

void ApplyPreferences(StartupSteps& steps) {
  auto preferences = steps.LoadPreferences();
  if (!preferences) {
    log::Printf("load desktop preferences: {}", preferences.error());
    return;
  }
  if (preferences->autostart) steps.StartConnectorInBackground();
  if (preferences->pauseOnTray) steps.RegisterCloseToTray();
}

}  // namespace

int RunStartup(StartupSteps& steps) {
  steps.SubscribeUrlEvents();
  steps.OpenMainWindow();
  const auto listener = steps.StartDeepLinkListener();
  if (!listener) log::Printf("deep link listener: {}", listener.error());
  steps.HandleKeptLink();
  steps.RegisterTray();
  if (auto updater = steps.StartUpdater(); !updater) {
    log::Printf("start updater: {}", updater.error());
  }
  ApplyPreferences(steps);
  if (auto loop = steps.RunEventLoop(); !loop) {
    log::Printf("{}", loop.error());
    return kExitFailure;
  }
  steps.StopServices();
  if (listener) steps.CloseDeepLinkListener();
  return kExitOK;
}

}  // namespace stintra::desktop
