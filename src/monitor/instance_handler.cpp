#include "monitor/instance_handler.h"

#include <utility>

namespace stintra::monitor {

InstanceHandler::InstanceHandler(std::vector<std::shared_ptr<DataHandler>> handlers,
                                 std::shared_ptr<HandlerCloser> closer)
    : handlers_(std::move(handlers)), closer_(std::move(closer)) {}

void InstanceHandler::HandleSession(const model::Session& session) {
  for (const auto& h : handlers_)
    h->HandleSession(session);
}

void InstanceHandler::HandleTelemetry(const model::Telemetry& telemetry) {
  for (const auto& h : handlers_)
    h->HandleTelemetry(telemetry);
}

void InstanceHandler::HandleTelemetryTick(const model::TelemetryTick& tick) {
  for (const auto& h : handlers_)
    h->HandleTelemetryTick(tick);
}

base::Status InstanceHandler::Close() {
  if (closer_) return closer_->Close();
  return {};
}

}  // namespace stintra::monitor
