#pragma once

#include <memory>
#include <vector>

#include "monitor/handler.h"

namespace stintra::monitor {

// A fixed group of handlers that acts as one, with an optional closer.
class InstanceHandler final : public DataHandler, public HandlerCloser {
 public:
  explicit InstanceHandler(std::vector<std::shared_ptr<DataHandler>> handlers,
                           std::shared_ptr<HandlerCloser> closer = nullptr);

  // Each handler in list order.
  void HandleSession(const model::Session& session) override;
  void HandleTelemetry(const model::Telemetry& telemetry) override;
  void HandleTelemetryTick(const model::TelemetryTick& tick) override;
  // The closer's result; success without one.
  base::Status Close() override;

 private:
  const std::vector<std::shared_ptr<DataHandler>> handlers_;
  const std::shared_ptr<HandlerCloser> closer_;
};

}  // namespace stintra::monitor
