#pragma once

#include <memory>
#include <vector>

#include "model/model.h"

namespace stintra::model {

// One reading of a source's samples, oldest first. Shared read-only by every handler and queue
// that keeps it, so a tick is never copied on its way to the senders.
using TelemetryTick = std::shared_ptr<const std::vector<Telemetry>>;

// One sample of a tick; it keeps its whole tick alive.
using SharedTelemetry = std::shared_ptr<const Telemetry>;

}  // namespace stintra::model
