#pragma once

#include <memory>

#include "monitor/handler.h"
#include "monitor/sender.h"

namespace stintra::runtime {

// Hands an instance's records to its sender; a session also tells the sender which connector
// produced it.
class SenderHandler final : public monitor::DataHandler {
 public:
  explicit SenderHandler(std::shared_ptr<monitor::Sender> sender) : sender_(std::move(sender)) {}

  void HandleSession(const model::Session& session) override;
  void HandleTelemetry(const model::Telemetry& telemetry) override;

 private:
  const std::shared_ptr<monitor::Sender> sender_;
};

}  // namespace stintra::runtime
