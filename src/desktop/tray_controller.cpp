#include "desktop/tray_controller.h"

#include <nlohmann/json.hpp>

namespace stintra::desktop {

namespace {

base::Status CallConnector(const services::Registry& registry, std::string_view method) {
  auto result = registry.Call("ConnectorService", method, nlohmann::json::array());
  if (!result) return base::Fail(std::move(result.error()));
  return {};
}

}  // namespace

base::Status RegistryConnector::Start() {
  return CallConnector(registry_, "Start");
}
base::Status RegistryConnector::Stop() {
  return CallConnector(registry_, "Stop");
}

base::Status TrayController::ShowWindow() const {
  return window != nullptr ? window->RestoreAll() : base::Status();
}

base::Status TrayController::PauseTelemetry() const {
  return connector != nullptr ? connector->Stop() : base::Status();
}

base::Status TrayController::ResumeTelemetry() const {
  return connector != nullptr ? connector->Start() : base::Status();
}

base::Status TrayController::QuitApp() const {
  if (quit) quit();
  return {};
}

}  // namespace stintra::desktop
