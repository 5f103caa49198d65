#include "runtime/sender_handler.h"

namespace stintra::runtime {

void SenderHandler::HandleSession(const model::Session& session) {
  if (!session.Connector.empty()) sender_->SetConnector(session.Connector);
  sender_->SendSession(session);
}

void SenderHandler::HandleTelemetry(const model::Telemetry& telemetry) {
  sender_->SendTelemetry(telemetry);
}

void SenderHandler::HandleTelemetryTick(const model::TelemetryTick& tick) {
  sender_->SendTelemetryTick(tick);
}

base::Status SenderHandler::Close() {
  sender_->Retire();
  return {};
}

}  // namespace stintra::runtime
