#pragma once

// Model records built from one snapshot and the session info current for it (null when the
// simulator has published none yet). Pure functions: the loops take the snapshot and send.

#include "base/time.h"
#include "connectors/iracing/session_yaml.h"
#include "connectors/iracing/snapshot.h"
#include "model/model.h"

namespace stintra::connectors::iracing {

inline constexpr char kSourceID[] = "iracing";

// The player's car: iRacing publishes full telemetry for that car only.
model::Telemetry TelemetryRecord(const Snapshot& s, const SessionYAML* info, base::WallTime now);

// Every car, with the session's track, conditions and the player's account in the meta record.
model::Session SessionRecord(const Snapshot& s, const SessionYAML* info, base::WallTime now);

// Sector number from 1 of the lap fraction `d`, by the split-time sector starts.
std::int32_t CurrentSector(const SplitTimeInfo& split, double d);

}  // namespace stintra::connectors::iracing
