#pragma once

// The high-rate part of a telemetry sample.

#include "convert/wire.h"
#include "model/model.h"
#include "stintra/ingest/v1/telemetry.pb.h"

namespace stintra::convert {

// Pose, inputs and lap progress of `t`. The driver id travels on the enclosing TelemetrySample.
ingestv1::MotionFrame ToIngestMotion(const model::Telemetry& t);
// The same into `*out`, which is cleared first (pass a message on an arena, or one to reuse).
void ToIngestMotion(const model::Telemetry& t, ingestv1::MotionFrame* out);

}  // namespace stintra::convert
