#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "model/model.h"
#include "model/telemetry_tick.h"
#include "monitor/instance.h"

namespace stintra::monitor {

// Receives an instance's records in arrival order. Sessions and telemetry come from two
// threads at once, so implementations guard what the two share. Records are lent for the
// duration of the call; a handler that keeps one copies it, except a tick, which is shared.
class DataHandler {
 public:
  virtual ~DataHandler() = default;
  virtual void HandleSession(const model::Session& session) = 0;
  virtual void HandleTelemetry(const model::Telemetry& telemetry) = 0;
  // One tick's samples, oldest first, never null. Every handler gets the same immutable tick:
  // one that queues samples keeps a reference instead of a copy, and per-call costs (locks,
  // clock reads, wake-ups) are paid once a tick rather than once a car. By default each sample
  // goes to HandleTelemetry in turn.
  virtual void HandleTelemetryTick(const model::TelemetryTick& tick) {
    for (const model::Telemetry& telemetry : *tick)
      HandleTelemetry(telemetry);
  }
};

// Offered by handlers that hold something to release when their instance is removed.
class HandlerCloser {
 public:
  virtual ~HandlerCloser() = default;
  virtual base::Status Close() = 0;
};

// Makes the handler of a new instance, or none (a factory may only observe the instance).
using HandlerFactory = std::function<std::shared_ptr<DataHandler>(const Instance&)>;

}  // namespace stintra::monitor
