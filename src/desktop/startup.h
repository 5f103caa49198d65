#pragma once

#include "base/error.h"

namespace stintra::desktop {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;

// The preferences that start-up applies.
struct StartupPreferences {
  bool autostart = false;
  bool pauseOnTray = false;
};

// The desktop's start-up once its services exist, one step per call, in the order RunStartup
// takes them. The Qt host implements them; tests pass fakes.
class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  virtual void SubscribeUrlEvents() = 0;
  virtual void OpenMainWindow() = 0;
  virtual base::Status StartDeepLinkListener() = 0;
  // Handles a link kept from the command line on a task of its own (nothing when none).
  virtual void HandleKeptLink() = 0;
  virtual void RegisterTray() = 0;
  virtual base::Status StartUpdater() = 0;
  virtual base::Result<StartupPreferences> LoadPreferences() = 0;
  // Starts streaming on a task of its own, which logs "autostart connector: %v" on failure.
  virtual void StartConnectorInBackground() = 0;
  virtual void RegisterCloseToTray() = 0;
  virtual base::Status RunEventLoop() = 0;
  // After the loop: the quit path's stops (streaming, then the updater), if they have not run.
  virtual void StopServices() = 0;
  virtual void CloseDeepLinkListener() = 0;
};

// Runs the steps; a failing listener, updater or preferences file is logged and start-up goes
// on. Returns the process's exit status.
int RunStartup(StartupSteps& steps);

}  // namespace stintra::desktop
