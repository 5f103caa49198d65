#pragma once

// Model records (and completed laps) as the live-view messages of the timing service, for the
// desktop's local live view.
//
// The functions that stamp "now" take it as an argument, so they stay pure and tests can pin it.

#include <google/protobuf/timestamp.pb.h>

#include <optional>

#include "base/time.h"
#include "convert/wire.h"
#include "model/model.h"
#include "stintra/ingest/v1/session.pb.h"
#include "stintra/timing/v1/live.pb.h"

namespace stintra::convert {

namespace timingv1 = ::stintra::timing::v1;

// `server_ip` is the address's text form as it is (0.0.0.0 stays "0.0.0.0"); `track_key` is the
// model's track identity key.
timingv1::LiveSession LiveSessionFromModel(const model::Session& s);

// Every driver, sorted stably by position with position 0 after all others.
timingv1::LiveTable LiveTableFromModel(const model::Session& s, base::WallTime now);

// Sector values become split times; `time` is `now`.
timingv1::LiveTableDriver LiveTableDriverFromModel(const model::Driver& d, base::WallTime now);

// The table row a completed lap implies; none for an absent frame.
std::optional<timingv1::LiveTableDriver> LivePosition(const ingestv1::LapFrame* frame,
                                                      base::WallTime now);

timingv1::LiveTelemetrySample LiveTelemetry(const model::Telemetry& t);

namespace internal {

// `t` when present and not the zero time, else `now`. Both 0001-01-01T00:00:00Z (the zero time of
// Go-built peers) and the Unix epoch (the zero value of base::WallTime) count as zero.
google::protobuf::Timestamp liveTimestamp(const google::protobuf::Timestamp* t, base::WallTime now);

}  // namespace internal
}  // namespace stintra::convert
