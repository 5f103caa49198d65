#pragma once

#include <functional>

#include "base/error.h"
#include "services/registry.h"
#include "services/shell.h"

namespace stintra::desktop {

// Streaming as the tray sees it: start and stop, whatever status they leave.
class TrayConnector {
 public:
  virtual ~TrayConnector() = default;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

// The connector service reached through the registry ("ConnectorService.Start" / "Stop").
class RegistryConnector final : public TrayConnector {
 public:
  explicit RegistryConnector(const services::Registry& registry) : registry_(registry) {}
  base::Status Start() override;
  base::Status Stop() override;

 private:
  const services::Registry& registry_;
};

// What the tray menu's items do. Every collaborator is optional. The actions may block on the
// connector service, so the tray runs them off the GUI thread.
struct TrayController {
  TrayConnector* connector = nullptr;
  services::WindowManager* window = nullptr;
  std::function<void()> quit;

  base::Status ShowWindow() const;
  // Pausing is stopping the connector service.
  base::Status PauseTelemetry() const;
  // Undoes a pause: starts the connector service again.
  base::Status ResumeTelemetry() const;
  // Hands over to the application's one quit path, which stops streaming itself.
  base::Status QuitApp() const;
};

}  // namespace stintra::desktop
