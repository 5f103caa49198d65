#pragma once

// Turning decoded plug-in buffers into model records. Pure functions over decoded records, so
// that tests, benchmarks and fuzzers reach them without shared memory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "connectors/connector.h"
#include "connectors/rf2/buffers.h"
#include "model/model.h"

namespace stintra::connectors::rf2 {

// "rf2" without a process id, else "rf2:" followed by it.
std::string SourceIDFor(std::string_view pid);

// What one telemetry tick shares between its records.
struct TickInfo {
  base::WallTime time{};
  std::string_view source_id;
  model::SessionPhase phase = model::SessionPhase::kGreen;
  Mode detected_mode = 0;
  // Ids of the scored vehicles in the pits, sorted.
  std::span<const std::int32_t> pit_ids;

  bool InPits(std::int32_t id) const;
};

// A text that only loses its trailing zero bytes (inner zero bytes and what follows them stay).
std::string TrimTrailingZeros(std::span<const char> bytes);

// The model's telemetry record of one vehicle of an accepted telemetry snapshot.
void ToTelemetry(const RF2VehicleTelemetry& v, const TickInfo& tick, model::Telemetry& out);
// One record per vehicle of an accepted snapshot, in vehicle order, appended to `out`.
void AppendTelemetry(const RF2Telemetry& snapshot, const TickInfo& tick, TelemetryBatch& out);

// The motion-only record a dedicated server builds from a scored vehicle.
void ToDedicatedTelemetry(const RF2VehicleScoring& s, const TickInfo& tick, model::Telemetry& out);

// The session phase the scoring info gives (formation, yellow procedure, full-course yellow).
model::SessionPhase PhaseFromScoring(const RF2ScoringInfo& info);
// 2 when the scoring says this process is a server (game mode 1 or 3), else 1.
Mode DetectedModeFromScoring(const RF2ScoringInfo& info);

model::SessionType SessionTypeFromScoring(std::int32_t session);

struct WeatherReading {
  double Cloudiness = 0;
  double WindMaxSpeed = 0;
  double MinPathWetness = 0;
  double MaxPathWetness = 0;
};
// The path wetness of the scoring info widened by the weather grid's rain; `weather` is null
// when the weather buffer is missing or undecodable.
WeatherReading ReadWeather(const RF2ScoringInfo& info, const RF2Weather* weather);

// The name a session streams under: the server's own name whenever the session is online and
// has one. Otherwise a stable name of the player's: "sp:<player>" as read from a dedicated
// server's process, "rf2:client:<player>" as read from the game (offline practice, or online
// before the server's name is known), like Assetto Corsa's "ac:client:<player>"; "local" stands
// in for an empty player name.
std::string SessionServerName(const RF2ScoringInfo& info, bool gameClient);

// The session snapshot of decoded scoring, extended and (optional) weather buffers; `gameClient`
// when they come from the game rather than a dedicated server.
model::Session BuildSession(const RF2Scoring& scoring, const RF2Extended& extended,
                            const RF2Weather* weather, base::WallTime time,
                            std::string_view source_id, bool gameClient = false);

}  // namespace stintra::connectors::rf2
