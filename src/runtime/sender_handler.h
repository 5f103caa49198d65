#pragma once

#include <memory>

#include "monitor/handler.h"
#include "monitor/sender.h"

namespace stintra::runtime {

// Hands an instance's records to its sender; a session also tells the sender which connector
// produced it. Closed when the instance is removed: the sender then retires (it delivers the
// laps it holds and stops).
class SenderHandler final : public monitor::DataHandler, public monitor::HandlerCloser {
 public:
  explicit SenderHandler(std::shared_ptr<monitor::Sender> sender) : sender_(std::move(sender)) {}

  void HandleSession(const model::Session& session) override;
  void HandleTelemetry(const model::Telemetry& telemetry) override;
  void HandleTelemetryTick(const model::TelemetryTick& tick) override;
  base::Status Close() override;

 private:
  const std::shared_ptr<monitor::Sender> sender_;
};

}  // namespace stintra::runtime
