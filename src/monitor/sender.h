#pragma once

#include <memory>
#include <string_view>

#include "model/model.h"
#include "model/telemetry_tick.h"
#include "stintra/ingest/v1/session.pb.h"

namespace stintra::monitor {

// Where an instance's records go. Every operation only queues: none returns a result, and none
// waits for the network, because callers sit on the simulator readers' path.
class Sender {
 public:
  virtual ~Sender() = default;

  // One session snapshot.
  virtual void SendSession(const model::Session& session) = 0;
  // One telemetry sample.
  virtual void SendTelemetry(const model::Telemetry& telemetry) = 0;
  // One tick's samples, oldest first, never null; shared with the instance's other handlers and
  // never changed, so a sender queues references to it. By default each sample goes to
  // SendTelemetry in turn.
  virtual void SendTelemetryTick(model::TelemetryTick tick) {
    for (const model::Telemetry& telemetry : *tick)
      SendTelemetry(telemetry);
  }
  // One completed lap. Shared, not copied: queues hold laps by reference. Null is ignored.
  virtual void SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) = 0;
  // The kind of connector that produces the data ("rf2", "iracing", "ac", "ac_dedicated").
  virtual void SetConnector(std::string_view name) = 0;
  // The instance is gone and sends nothing more: deliver what is held (completed laps above
  // all), then stop. A sender that holds nothing to deliver has nothing to do.
  virtual void Retire() {}
};

}  // namespace stintra::monitor
