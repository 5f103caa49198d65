#include "runtime/tracking_handler.h"

#include <utility>

namespace stintra::runtime {

TrackingHandler::TrackingHandler(std::shared_ptr<monitor::DataHandler> inner,
                                 std::shared_ptr<InstanceStates> states, std::string sourceID)
    : inner_(std::move(inner)), states_(std::move(states)), sourceID_(std::move(sourceID)) {}

void TrackingHandler::HandleSession(const model::Session& session) {
  states_->MarkSent(sourceID_);
  inner_->HandleSession(session);
}

void TrackingHandler::HandleTelemetry(const model::Telemetry& telemetry) {
  states_->MarkSent(sourceID_);
  inner_->HandleTelemetry(telemetry);
}

void TrackingHandler::HandleTelemetryTick(const model::TelemetryTick& tick) {
  if (tick->empty()) return;
  states_->MarkSent(sourceID_);
  inner_->HandleTelemetryTick(tick);
}

base::Status TrackingHandler::Close() {
  if (auto* closer = dynamic_cast<monitor::HandlerCloser*>(inner_.get())) return closer->Close();
  return {};
}

}  // namespace stintra::runtime
