#pragma once

// The slow-changing part of a telemetry sample: detail snapshots and detail deltas.
//
// A snapshot carries every field of the sample's detail profile, zero values included. A delta
// against the previous sample sent for the same car carries `time` and only the fields whose
// change passes their test; it always exists and may be empty (DetailFrameEmpty).
//
// Profiles: the full one, and the reduced one of rFactor 2 dedicated-server sources
// (model::TelemetryDetailProfile::kReduced), which only covers what such a source fills.
//
// Every function exists as a value form and as a fill form: the fill form clears `*out` first, so
// the caller may pass a message on an arena or one it reuses.

#include <cstdint>
#include <optional>

#include "convert/wire.h"
#include "model/model.h"
#include "stintra/ingest/v1/telemetry.pb.h"

namespace stintra::convert {

// The snapshot of the sample's own profile.
ingestv1::DetailFrame ToIngestDetailSnapshotForProfile(const model::Telemetry& t);
void ToIngestDetailSnapshotForProfile(const model::Telemetry& t, ingestv1::DetailFrame* out);

// The full-profile snapshot.
ingestv1::DetailFrame ToIngestDetailSnapshot(const model::Telemetry& t);
void ToIngestDetailSnapshot(const model::Telemetry& t, ingestv1::DetailFrame* out);

// The delta from `prev` to `cur` by the profile of `cur`.
ingestv1::DetailFrame ComputeDetailDeltaForProfile(const model::Telemetry& prev,
                                                   const model::Telemetry& cur);
void ComputeDetailDeltaForProfile(const model::Telemetry& prev, const model::Telemetry& cur,
                                  ingestv1::DetailFrame* out);

// The full-profile delta.
ingestv1::DetailFrame ComputeDetailDelta(const model::Telemetry& prev, const model::Telemetry& cur);
void ComputeDetailDelta(const model::Telemetry& prev, const model::Telemetry& cur,
                        ingestv1::DetailFrame* out);

// True for an absent frame and for one with no field other than `time` present.
bool DetailFrameEmpty(const ingestv1::DetailFrame* frame);

namespace internal {

ingestv1::DetailFrame toIngestRF2ServerDetailSnapshot(const model::Telemetry& t);
ingestv1::DetailFrame computeRF2ServerDetailDelta(const model::Telemetry& prev,
                                                  const model::Telemetry& cur);

ingestv1::WheelDetail wheelDetailSnapshot(std::uint32_t index, const model::WheelTelemetry& w);
ingestv1::WheelDetail rf2ServerWheelDetailSnapshot(std::uint32_t index,
                                                   const model::WheelTelemetry& w);

// None when no field of the wheel changed enough.
std::optional<ingestv1::WheelDetail> computeWheelDetailDelta(std::uint32_t index,
                                                             const model::WheelTelemetry& prev,
                                                             const model::WheelTelemetry& cur);
std::optional<ingestv1::WheelDetail> computeRF2ServerWheelDetailDelta(
    std::uint32_t index, const model::WheelTelemetry& prev, const model::WheelTelemetry& cur);

}  // namespace internal
}  // namespace stintra::convert
