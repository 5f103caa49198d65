#pragma once

// The JSON text of a telemetry chunk, written straight into a string: the cache writer stores
// one chunk per driver and five seconds, which at a full field is every sample once, and a
// document tree per sample would cost more than the rest of the live view together. The text
// holds the document the chunk's to_json describes (keys in the same order, non-finite numbers
// as null, text that is not UTF-8 repaired), with one difference: single-precision values are
// written as the shortest text that reads back as the same float rather than as the double
// they widen to ("0.81", not "0.8100000023841858").

#include <string>

#include "services/local_live_records.h"

namespace stintra::services {

std::string TelemetryChunkJson(const LocalLiveTelemetryChunk& chunk);

}  // namespace stintra::services
