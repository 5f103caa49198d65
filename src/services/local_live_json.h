#pragma once

// The JSON texts of the local live records the cache writer stores often, written straight into
// a string: one telemetry chunk per driver and five seconds (at a full field, every sample once),
// the timing table on every session and lap, and the positions once a second. A document tree
// per record would cost more than the rest of the live view together. Each text holds the
// document the record's to_json describes (keys in the same order, non-finite numbers as null,
// text that is not UTF-8 repaired), with one difference: numbers are written as the shortest
// text that reads back as the same value of their own type, so single-precision values read
// "0.81", not "0.8100000023841858", and whole doubles "3", not "3.0".

#include <string>

#include "services/local_live_records.h"

namespace stintra::services {

std::string TelemetryChunkJson(const LocalLiveTelemetryChunk& chunk);
std::string LiveTableJson(const LocalLiveTable& table);
std::string LivePositionsJson(const LocalLivePositions& positions);

}  // namespace stintra::services
