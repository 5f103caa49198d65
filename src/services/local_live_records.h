#pragma once

// The local live view's records: the shapes and JSON names of the timing service's live
// messages, so the page draws local and cloud data with the same views. Times are Unix
// milliseconds.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/model.h"
#include "stintra/ingest/v1/session.pb.h"
#include "stintra/timing/v1/live.pb.h"

namespace stintra::services {

struct LocalLiveSession {
  std::string serverName{};
  std::string serverIp{};
  std::uint32_t serverPort = 0;
  std::uint32_t numPlayers = 0;
  std::uint32_t maxPlayers = 0;
  std::string trackName{};
  double sessionTime = 0;
  std::int32_t sessionType = 0;
  std::int32_t maxLaps = 0;
  double lapDist = 0;
  double raining = 0;
  double ambientTemp = 0;
  double trackTemp = 0;
  std::int32_t maxDurationSec = 0;
  std::string countryCode{};
  std::string trackKey{};
  std::string trackLayoutName{};
  std::string trackNativeId{};
  std::string sim{};
  std::string sourceId{};
  std::int64_t lastUpdatedMs = 0;
};

struct LocalLiveTableDriver {
  std::int64_t timeMs = 0;
  std::uint32_t position = 0;
  std::string driverNation{};
  std::string driverColor{};
  std::string driverName{};
  std::uint32_t driverNo = 0;
  std::string vehicleName{};
  std::string tyreCompound{};
  std::uint32_t tyreLaps = 0;
  double bestLap = 0;
  double lastLap = 0;
  double currentSector1 = 0;
  double currentSector2 = 0;
  double currentSector3 = 0;
  double bestSector1 = 0;
  double bestSector2 = 0;
  double bestSector3 = 0;
  double gap = 0;
  std::uint32_t gapLaps = 0;
  double interval = 0;
  std::uint32_t laps = 0;
  std::uint32_t pits = 0;
  double topSpeed = 0;
  std::int32_t drsState = 0;
  std::uint64_t driverId = 0;
  double lastSector1 = 0;
  double lastSector2 = 0;
  double lastSector3 = 0;
  std::int32_t status = 0;
  std::string statusReason{};
  std::uint32_t startPosition = 0;
  std::int32_t posGained = 0;
  bool inPits = false;
  std::string classKey{};  // the car's class, as the live table carries it
  std::string classDisplay{};
};

// `drivers` absent is a null list on the page.
struct LocalLiveTable {
  std::optional<std::vector<LocalLiveTableDriver>> drivers{};
  std::string sessionId{};
};

struct LocalLivePosition {
  std::uint64_t driverId = 0;
  float x = 0;
  float z = 0;
  float yaw = 0;
  float speed = 0;
  std::uint32_t lapNumber = 0;
};

struct LocalLivePositions {
  std::optional<std::vector<LocalLivePosition>> positions{};
  std::int64_t serverTimeMs = 0;
  std::string trackKey{};
  std::string trackName{};
  std::int64_t trackMapBuiltAtMs = 0;
};

struct LocalLiveVector {
  float x = 0;
  float y = 0;
  float z = 0;
};

struct LocalLiveWheelTelemetry {
  float brakeTemp = 0;
  float pressure = 0;
  float wear = 0;
  std::array<float, 3> temperature{};
};

// Kept by value in each source's ring: fixed-size parts only, apart from two short texts.
struct LocalLiveTelemetrySample {
  std::uint64_t seq = 0;
  std::int64_t timeMs = 0;
  std::uint64_t driverId = 0;
  LocalLiveVector position{};
  LocalLiveVector localVelocity{};
  LocalLiveVector localAcceleration{};
  float throttle = 0;
  float brake = 0;
  float steering = 0;
  std::int32_t gear = 0;
  float engineRpm = 0;
  float fuel = 0;
  float fuelCapacity = 0;
  std::array<LocalLiveWheelTelemetry, 4> wheels{};
  std::int32_t lapNumber = 0;
  float elapsedTime = 0;
  std::int32_t currentSector = 0;
  float frontRideHeight = 0;
  float rearRideHeight = 0;
  float frontDownforce = 0;
  float rearDownforce = 0;
  std::string frontTireCompound{};
  std::string rearTireCompound{};
};

struct LocalLiveTelemetryChunk {
  std::string serverName{};
  std::string sourceId{};
  std::uint64_t driverId = 0;
  std::int64_t bucketStartMs = 0;
  std::vector<LocalLiveTelemetrySample> samples{};
};

// One completed lap of a driver, in the shape and JSON names of the timing service's driver
// lap, so the live page's laps panel draws local and cloud laps alike. Sectors are 0 when the
// simulator did not report them.
struct LocalLiveDriverLap {
  std::uint32_t lapNumber = 0;
  std::uint32_t lapTimeMs = 0;
  std::uint32_t sector1Ms = 0;
  std::uint32_t sector2Ms = 0;
  std::uint32_t sector3Ms = 0;
  std::string tyreCompound{};
  bool pitIn = false;
  bool pitOut = false;  // the lap started from the pit lane
  bool invalid = false;
  std::int64_t completedAtMs = 0;
};

// Unix milliseconds of a wall time.
std::int64_t UnixMs(base::WallTime t);

LocalLiveSession SessionFromLive(const timing::v1::LiveSession& live);
LocalLiveTableDriver TableDriverFromLive(const timing::v1::LiveTableDriver& live);
// The sample of the timing conversion (same fields and narrowing), filled straight from the
// model record: this runs for every sample of every car. `timeMs` is the sample's time, or
// `nowMs` when it has none.
void FillSample(const model::Telemetry& t, std::int64_t nowMs, LocalLiveTelemetrySample& out);
// The lap `frame` closed, judged as the cloud judges it: a lap without a time or one the
// simulator does not count for time is invalid. `completedAtMs` is the frame's closing time, or
// `nowMs` when it has none; `pitOut` is left to the caller, who knows the driver's previous lap.
LocalLiveDriverLap DriverLapFromFrame(const ingest::v1::LapFrame& frame, std::int64_t nowMs);

void to_json(nlohmann::json& j, const LocalLiveSession& s);
void to_json(nlohmann::json& j, const LocalLiveTableDriver& d);
void to_json(nlohmann::json& j, const LocalLiveTable& t);
void to_json(nlohmann::json& j, const LocalLivePosition& p);
void to_json(nlohmann::json& j, const LocalLivePositions& p);
void to_json(nlohmann::json& j, const LocalLiveVector& v);
void to_json(nlohmann::json& j, const LocalLiveWheelTelemetry& w);
void to_json(nlohmann::json& j, const LocalLiveTelemetrySample& s);
void to_json(nlohmann::json& j, const LocalLiveTelemetryChunk& c);
void to_json(nlohmann::json& j, const LocalLiveDriverLap& l);

}  // namespace stintra::services
