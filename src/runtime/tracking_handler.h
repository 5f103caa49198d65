#pragma once

#include <memory>
#include <string>

#include "monitor/handler.h"
#include "runtime/instance_states.h"

namespace stintra::runtime {

// Marks its instance as sending on every record, then passes the record on.
class TrackingHandler final : public monitor::DataHandler, public monitor::HandlerCloser {
 public:
  TrackingHandler(std::shared_ptr<monitor::DataHandler> inner,
                  std::shared_ptr<InstanceStates> states, std::string sourceID);

  void HandleSession(const model::Session& session) override;
  void HandleTelemetry(const model::Telemetry& telemetry) override;
  void HandleTelemetryTick(const model::TelemetryTick& tick) override;
  // Closes the inner handler when it offers Close.
  base::Status Close() override;

 private:
  const std::shared_ptr<monitor::DataHandler> inner_;
  const std::shared_ptr<InstanceStates> states_;
  const std::string sourceID_;
};

}  // namespace stintra::runtime
