#pragma once

// Le Mans Ultimate's own shared memory: one mapping, "LMU_Data", that the game writes itself
// (no plug-in). It carries the same InternalsPlugin records as the plug-in's buffers, inside a
// container of its own: an array of event counters, five paths, the scoring block (session
// info, 104 scored vehicles, the results stream) and the telemetry block (104 vehicles, in an
// order of their own: records are matched to scoring by their ID, never by index).
//
// The container is declared without packing (natural alignment on Windows x64) around records
// packed to 4 bytes; every offset below follows from that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "connectors/rf2/buffers.h"
#include "connectors/rf2/interfaces.h"

namespace stintra::connectors::rf2 {

inline constexpr std::size_t kLMUMaxVehicles = 104;

// The game's events, one counter each, in the order the interface declares them.
enum class LMUEvent : std::uint8_t {
  kEnter,
  kExit,
  kStartup,
  kShutdown,
  kLoad,
  kUnload,
  kStartSession,
  kEndSession,
  kEnterRealtime,
  kExitRealtime,
  kUpdateScoring,
  kUpdateTelemetry,
  kInitApplication,
  kUninitApplication,
  kSetEnvironment,
  kFFB,
};
inline constexpr std::size_t kLMUEventCount = 16;

namespace lmu {
// SharedMemoryGeneric: events (16 × u32), gameVersion (i32), FFBTorque (f32), appInfo (260).
inline constexpr std::size_t kEvents = 0;
inline constexpr std::size_t kGameVersion = 64;
inline constexpr std::size_t kAppInfoSize = 260;  // ApplicationStateV01
inline constexpr std::size_t kGenericSize = 72 + kAppInfoSize;
// SharedMemoryPathData: five MAX_PATH texts.
inline constexpr std::size_t kPaths = kGenericSize;
inline constexpr std::size_t kPathsSize = 5 * 260;
// SharedMemoryScoringData holds a size_t, so it starts on an 8-byte boundary; the stream size
// after the 548-byte info is aligned to 8 as well (4 bytes of padding, then 8).
inline constexpr std::size_t kScoring = kPaths + kPathsSize;
inline constexpr std::size_t kScoringInfo = kScoring;
inline constexpr std::size_t kScoringStreamSize = kScoringInfo + kScoringInfoSize + 4;
inline constexpr std::size_t kVehicleScoring = kScoringStreamSize + 8;
inline constexpr std::size_t kScoringStream =
    kVehicleScoring + kLMUMaxVehicles * kVehicleScoringSize;
inline constexpr std::size_t kScoringStreamCap = 65536;
// SharedMemoryTelemtryData: three one-byte members, then the records on a 4-byte boundary.
inline constexpr std::size_t kTelemetry = kScoringStream + kScoringStreamCap;
inline constexpr std::size_t kActiveVehicles = kTelemetry;
inline constexpr std::size_t kPlayerVehicleIdx = kTelemetry + 1;
inline constexpr std::size_t kPlayerHasVehicle = kTelemetry + 2;
inline constexpr std::size_t kTelemInfo = kTelemetry + 4;
inline constexpr std::size_t kEnd = kTelemInfo + kLMUMaxVehicles * kVehicleTelemetrySize;
// The whole object, its size rounded up to its 8-byte alignment.
inline constexpr std::size_t kSize = (kEnd + 7) / 8 * 8;
// Offset of `busy` in the lock mapping.
inline constexpr std::size_t kLockBusy = 4;
inline constexpr std::size_t kLockSize = 8;

static_assert(kGenericSize == 332);
static_assert(kScoring % 8 == 0 && kScoring == 1632);
static_assert(kVehicleScoring == 2192);
static_assert(kTelemetry == 128464 && kTelemInfo == 128468);
static_assert(kSize == 324824);
}  // namespace lmu

inline constexpr std::size_t kLMUDataSize = lmu::kSize;

// Views of the game's memory a read works on: the data mapping, and the lock mapping when the
// game publishes one (empty otherwise).
struct LMUViews {
  std::span<const std::byte> data;
  std::span<const std::byte> lock;
};

// Copies the telemetry block into `out` (NumVehicles = the active vehicle count, the records in
// the game's telemetry order) and checks that the copy is one update: the game's writer lock
// was free before and after, no event counter moved meanwhile, the count is 0..104 and no ID
// repeats. True for such a copy; false (no error) for one the game was writing meanwhile — the
// caller reads again. A data view shorter than the object is a short-input error.
base::Result<bool> ReadLMUTelemetry(const LMUViews& views, RF2Telemetry& out);

// The same for the scoring block: the session info and its first NumVehicles vehicles.
base::Result<bool> ReadLMUScoring(const LMUViews& views, RF2Scoring& out);

// The live counter of one event; 0 for a view too short.
std::uint32_t LMUEventCount(std::span<const std::byte> data, LMUEvent event);

}  // namespace stintra::connectors::rf2
