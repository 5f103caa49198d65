#pragma once

// The buffers of the rFactor 2 shared-memory map plug-in: their names, the byte views this side
// reads them through, and the decoders that turn a view into fixed records.
//
// The plug-in compiles its structures with 4-byte packing; every offset below is the plug-in's
// published one for that packing. Only the members something reads are decoded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "utils/mapped_buffer.h"

namespace stintra::connectors::rf2 {

inline constexpr std::string_view kTelemetryBuffer = "$rFactor2SMMP_Telemetry$";
inline constexpr std::string_view kScoringBuffer = "$rFactor2SMMP_Scoring$";
inline constexpr std::string_view kExtendedBuffer = "$rFactor2SMMP_Extended$";
inline constexpr std::string_view kWeatherBuffer = "$rFactor2SMMP_Weather$";

// Upper bounds of the views handed out; the mapped region may be smaller.
inline constexpr std::size_t kTelemetryCap = 245776;
inline constexpr std::size_t kScoringCap = 76352;
inline constexpr std::size_t kExtendedCap = 10160;
inline constexpr std::size_t kWeatherCap = 1024;

inline constexpr std::size_t kMaxVehicles = 128;

// Decoded sizes: a shorter view is a short-input error.
inline constexpr std::size_t kTelemetrySize = 241680;  // 16 + 128 × 1888
inline constexpr std::size_t kScoringSize = 75312;     // 12 + 548 + 128 × 584
inline constexpr std::size_t kExtendedSize = 10152;
inline constexpr std::size_t kWeatherSize = 632;

// A view shorter than the record it is decoded as.
inline constexpr base::ErrorKind kErrShortInput{"short input"};

// 0 not set (behaves as 1), 1 simulator client, 2 dedicated server.
using Mode = std::uint8_t;
inline constexpr Mode kModeClient = 1;
inline constexpr Mode kModeDedicated = 2;

struct Vec3 {
  double X = 0;
  double Y = 0;
  double Z = 0;
};

struct RF2Wheel {
  double SuspensionDeflection = 0;
  double RideHeight = 0;
  double SuspForce = 0;
  double BrakeTemp = 0;
  double BrakePressure = 0;
  double Rotation = 0;
  double LateralPatchVel = 0;
  double LongitudinalPatchVel = 0;
  double Camber = 0;
  double LateralForce = 0;
  double LongitudinalForce = 0;
  double TireLoad = 0;
  double GripFract = 0;
  double Pressure = 0;
  std::array<double, 3> Temperature{};  // kelvin
  double Wear = 0;
  std::uint8_t SurfaceType = 0;
  std::uint8_t Flat = 0;
  std::uint8_t Detached = 0;
  double VerticalTireDeflection = 0;
  double WheelYLocation = 0;
  double Toe = 0;
  double TireCarcassTemperature = 0;  // kelvin
};

struct RF2VehicleTelemetry {
  std::int32_t ID = 0;
  double DeltaTime = 0;
  double ElapsedTime = 0;
  std::int32_t LapNumber = 0;
  std::array<char, 64> VehicleName{};
  Vec3 Pos;
  Vec3 LocalVel;
  Vec3 LocalAccel;
  std::array<Vec3, 3> Ori{};  // rows of the orientation matrix
  Vec3 LocalRot;
  std::int32_t Gear = 0;
  double EngineRPM = 0;
  double EngineWaterTemp = 0;
  double EngineOilTemp = 0;
  double ClutchRPM = 0;
  double UnfilteredThrottle = 0;
  double UnfilteredBrake = 0;
  double UnfilteredSteering = 0;
  double UnfilteredClutch = 0;
  double FilteredThrottle = 0;
  double FilteredBrake = 0;
  double FilteredSteering = 0;
  double FilteredClutch = 0;
  double Front3rdDeflection = 0;
  double Rear3rdDeflection = 0;
  double FrontWingHeight = 0;
  double FrontRideHeight = 0;
  double RearRideHeight = 0;
  double Drag = 0;
  double FrontDownforce = 0;
  double RearDownforce = 0;
  double Fuel = 0;
  double EngineMaxRPM = 0;
  std::uint8_t Overheating = 0;
  std::uint8_t Headlights = 0;
  std::array<std::uint8_t, 8> DentSeverity{};
  double LastImpactET = 0;
  double LastImpactMagnitude = 0;
  Vec3 LastImpactPos;
  double EngineTorque = 0;
  std::int32_t CurrentSector = 0;  // top bit: a flag; low 31 bits: the sector index
  std::uint8_t SpeedLimiter = 0;
  std::uint8_t MaxGears = 0;
  std::uint8_t FrontTireCompoundIndex = 0;
  std::uint8_t RearTireCompoundIndex = 0;
  double FuelCapacity = 0;
  std::uint8_t FrontFlapActivated = 0;
  std::uint8_t RearFlapActivated = 0;
  std::uint8_t RearFlapLegalStatus = 0;
  std::array<char, 18> FrontTireCompoundName{};
  std::array<char, 18> RearTireCompoundName{};
  double RearBrakeBias = 0;
  double TurboBoostPressure = 0;
  double BatteryChargeFraction = 0;
  double ElectricBoostMotorTorque = 0;
  double ElectricBoostMotorRPM = 0;
  double ElectricBoostMotorTemperature = 0;
  double ElectricBoostWaterTemperature = 0;
  std::uint8_t ElectricBoostMotorState = 0;
  std::array<RF2Wheel, 4> Wheels{};
};

// Large (about 120 KiB decoded): owned by the reading loop and reused from tick to tick.
struct RF2Telemetry {
  std::uint32_t VersionUpdateBegin = 0;
  std::uint32_t VersionUpdateEnd = 0;
  std::int32_t BytesUpdatedHint = 0;
  std::int32_t NumVehicles = 0;
  // Only the first NumVehicles entries of an accepted snapshot are decoded.
  std::array<RF2VehicleTelemetry, kMaxVehicles> Vehicles{};
};

struct RF2ScoringInfo {
  std::array<char, 64> TrackName{};
  std::int32_t Session = 0;
  double CurrentET = 0;
  double EndET = 0;
  std::int32_t MaxLaps = 0;
  double LapDist = 0;
  std::int32_t NumVehicles = 0;
  std::uint8_t GamePhase = 0;
  std::int8_t YellowFlagState = 0;
  std::array<char, 32> PlayerName{};
  double Raining = 0;
  double AmbientTemp = 0;
  double TrackTemp = 0;
  double MinPathWetness = 0;
  double MaxPathWetness = 0;
  std::uint8_t GameMode = 0;  // 0 single player; 1 and 3 mark a server
  std::uint16_t ServerPort = 0;
  std::uint32_t ServerPublicIP = 0;
  std::int32_t MaxPlayers = 0;
  std::array<char, 32> ServerName{};
  float StartET = 0;
  double AvgPathWetness = 0;
};

struct RF2VehicleScoring {
  std::int32_t ID = 0;
  std::array<char, 32> DriverName{};
  std::array<char, 64> VehicleName{};
  std::int16_t TotalLaps = 0;
  std::int8_t Sector = 0;        // 1 first, 2 second, 0 third
  std::int8_t FinishStatus = 0;  // 0 running, 1 finished, 2 did not finish, 3 disqualified
  double BestSector1 = 0;
  double BestSector2 = 0;
  double BestLapTime = 0;
  double LastSector1 = 0;
  double LastSector2 = 0;
  double LastLapTime = 0;
  double CurSector1 = 0;
  double CurSector2 = 0;
  std::int16_t NumPitstops = 0;
  std::uint8_t InPits = 0;
  std::uint8_t Place = 0;
  std::array<char, 32> VehicleClass{};
  double TimeBehindNext = 0;
  std::int32_t LapsBehindNext = 0;
  double TimeBehindLeader = 0;
  std::int32_t LapsBehindLeader = 0;
  double LapStartET = 0;
  Vec3 Pos;
  Vec3 LocalVel;
  Vec3 LocalAccel;
  std::array<Vec3, 3> Ori{};
  Vec3 LocalRot;
  double TimeIntoLap = 0;
  std::uint8_t CountLapFlag = 0;  // 0 no, 1 lap but not time, 2 lap and time
};

struct RF2Scoring {
  std::uint32_t VersionUpdateBegin = 0;
  std::uint32_t VersionUpdateEnd = 0;
  std::int32_t BytesUpdatedHint = 0;
  RF2ScoringInfo ScoringInfo;
  // Only the first min(NumVehicles, 128) entries are decoded.
  std::array<RF2VehicleScoring, kMaxVehicles> Vehicles{};
};

struct RF2Extended {
  std::uint32_t VersionUpdateBegin = 0;
  std::uint32_t VersionUpdateEnd = 0;
  std::array<char, 12> Version{};
  std::uint8_t SessionStarted = 0;
  std::uint8_t DirectMemoryAccessEnabled = 0;
  std::array<char, 128> StatusMessage{};
  float CurrentPitSpeedLimit = 0;
};

struct RF2Weather {
  std::uint32_t VersionUpdateBegin = 0;
  std::uint32_t VersionUpdateEnd = 0;
  double TrackNodeSize = 0;
  double ET = 0;
  std::array<double, 9> Raining{};
  double Cloudiness = 0;
  double AmbientTempK = 0;
  double WindMaxSpeed = 0;
};

// The InternalsPlugin records that both the plug-in's buffers and Le Mans Ultimate's own
// mapping carry, at 4-byte packing.
inline constexpr std::size_t kVehicleTelemetrySize = 1888;  // TelemInfoV01
inline constexpr std::size_t kScoringInfoSize = 548;        // ScoringInfoV01
inline constexpr std::size_t kVehicleScoringSize = 584;     // VehicleScoringInfoV01

// Where a vehicle telemetry record keeps the members after PhysicalSteeringWheelRange: Le Mans
// Ultimate's TelemInfoV01 carries DeltaBest there, which moves the battery and boost-motor
// members 8 bytes on; the plug-in's copy of rFactor 2's record has no such member.
enum class TelemetryTail : std::uint8_t { kRF2, kLMU };

// Decoders of one record starting at `record`; the caller has checked that the whole record
// lies inside its view. Every member is copied out, so `record` may be live shared memory.
void DecodeVehicleTelemetry(const std::byte* record, RF2VehicleTelemetry& out, TelemetryTail tail);
void DecodeScoringInfo(const std::byte* record, RF2ScoringInfo& out);
void DecodeVehicleScoring(const std::byte* record, RF2VehicleScoring& out);

// Decodes a telemetry view into `out` and checks that it is one consistent snapshot: the copy's
// two version counters agree, the live begin counter read again after the copy still equals
// them (the plug-in bumps it before it writes), and NumVehicles is 0..128. True for an accepted
// snapshot; false (no error) for one the plug-in was writing meanwhile, or with a bad count — the
// caller waits for the next tick. A view shorter than the record is a short-input error. `view`
// may be live shared memory; nothing but `out` is written.
base::Result<bool> ReadRF2TelemetrySnapshot(std::span<const std::byte> view, RF2Telemetry& out);

// The same consistency check for the scoring buffer, which the plug-in writes with the same
// counter protocol: a torn scoring copy would mix two updates in one driver list.
base::Result<bool> ReadRF2Scoring(std::span<const std::byte> view, RF2Scoring& out);

// The begin counter of a live buffer: it moves with every write the plug-in starts, so a counter
// that stays put for seconds means nothing writes the buffer any more. 0 for a view too short.
std::uint32_t LiveVersion(std::span<const std::byte> view);

// A 32-bit word of live shared memory as the writer last stored it (an atomic load where the
// word is aligned); `p` must point at four readable bytes.
std::uint32_t LiveU32(const std::byte* p);

// Taken as decoded, without a version comparison.
base::Status ReadRF2Extended(std::span<const std::byte> view, RF2Extended& out);
base::Status ReadRF2Weather(std::span<const std::byte> view, RF2Weather& out);

// What the connector reads through.
class BufferSource {
 public:
  virtual ~BufferSource() = default;
  // Opens and maps the buffers the mode needs.
  virtual base::Status Open(const base::Context& ctx) = 0;
  // A read-only view of a buffer's live memory; empty when unknown or not mappable.
  virtual std::span<const std::byte> Bytes(std::string_view name) = 0;
  virtual bool HasBuffer(std::string_view name) const = 0;
  // Unmaps and closes everything; a closed source can be opened again.
  virtual base::Status Close() = 0;
};

// Where a process's plug-in puts its buffers. In a dedicated server it appends the server's
// process id to every name (behind "Global\" when told to map globally); in the game it maps
// the bare names. A game is still asked for its own suffixed names first, so that it never takes
// the buffers of a dedicated server running beside it.
enum class BufferNaming : std::uint8_t {
  kSuffixed,          // a dedicated server's
  kSuffixedThenBare,  // the game's
};

// The candidate object names of a buffer for a process id text: the name followed by the id,
// then the same behind "Global\", then (for the game) the bare name; the bare name alone for an
// empty id.
std::vector<std::string> CandidateNames(std::string_view buffer, std::string_view pid,
                                        BufferNaming naming = BufferNaming::kSuffixed);

// The buffers as named shared-memory mappings. The buffers both connector loops read
// (telemetry, scoring, extended) are mapped by Open before any loop runs; only the session loop
// maps the weather buffer, lazily, so concurrent Bytes calls touch disjoint entries.
class MappedBufferSource final : public BufferSource {
 public:
  MappedBufferSource(std::string pid, Mode mode, BufferNaming naming = BufferNaming::kSuffixed);

  base::Status Open(const base::Context& ctx) override;
  std::span<const std::byte> Bytes(std::string_view name) override;
  bool HasBuffer(std::string_view name) const override;
  base::Status Close() override;

 private:
  struct Entry {
    utils::MappedBuffer buffer;
    std::size_t cap = 0;
    std::span<const std::byte> view;  // set once mapped; the region never changes while mapped
  };

  Entry* Find(std::string_view name);
  base::Status Map(Entry& entry);

  std::string pid_;
  Mode mode_;
  std::map<std::string, Entry, std::less<>> buffers_;
};

}  // namespace stintra::connectors::rf2
