#pragma once

// Turning decoded Assetto Corsa pages into model records: pure functions, so that tests,
// benchmarks and fuzzers reach them without shared memory.

#include <cstdint>
#include <string_view>

#include "base/time.h"
#include "connectors/ac/pages.h"
#include "model/model.h"

namespace stintra::connectors::ac {

inline constexpr std::string_view kSourceID = "ac";

// 2 = offline session; anything else = client.
using Mode = std::uint8_t;
inline constexpr Mode kModeOffline = 2;

// The parts of the static page a telemetry record carries.
struct StaticForTelemetry {
  std::string_view CarModel;
  std::int32_t MaxRpm = 0;
  float MaxFuel = 0;
};

// The player's telemetry record; `out` is a fresh record.
void ToTelemetry(const ACPhysics& p, const ACGraphics& g, const StaticForTelemetry& s,
                 base::WallTime time, model::Telemetry& out);

// "ac:client:<player>" / "ac:sp:<player>", or "...:local" without a player name.
std::string ServerName(Mode mode, std::string_view player);

// The session with its single driver; `physics` is zero when the physics page failed.
model::Session BuildSession(Mode mode, const ACStatic& s, const ACGraphics& g,
                            const ACPhysics& physics, base::WallTime time);

}  // namespace stintra::connectors::ac
