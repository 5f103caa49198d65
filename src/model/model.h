#pragma once

// The common session and telemetry records every connector fills and every consumer reads.
//
// Records are plain aggregates: every member starts at its zero value, which consumers read as
// "no value". They travel by value; the driver list and the meta record a session points to are
// built fresh for each snapshot and never changed afterwards (hence the pointer to const meta).
//
// Units: seconds, metres, radians, degrees Celsius unless a field says otherwise. Strings are
// UTF-8. Byte strings (Session::ServerIP) are std::vector<std::uint8_t>.
//
// Several fields share their type's name (`Sector Sector`, `Euler Euler`); those members spell
// the type as `model::X` so the name keeps one meaning inside the class.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.h"

namespace stintra::model {

// ---------------------------------------------------------------------------------------------
// Geometry

struct Vector {
  double X = 0;
  double Y = 0;
  double Z = 0;

  friend bool operator==(const Vector&, const Vector&) = default;
};

// Orientation in radians; rotation order R = Rz(Yaw) · Ry(Pitch) · Rx(Roll).
struct Euler {
  double Yaw = 0;
  double Pitch = 0;
  double Roll = 0;

  // The rows of the rotation matrix of this orientation.
  std::array<Vector, 3> ToBasis() const;

  friend bool operator==(const Euler&, const Euler&) = default;
};

// The inverse of Euler::ToBasis; basis[i] is row i. Rounding that pushes -R[2][0] just outside
// [-1, 1] is clamped, so a gimbal-locked basis gives pitch ±π/2 and roll 0, never NaN.
Euler EulerFromBasis(const std::array<Vector, 3>& basis);

// ---------------------------------------------------------------------------------------------
// Track identity

// Stable 40-character lower-case hex key (SHA-1) of a track layout. Each input is trimmed of
// Unicode white space and Unicode lower-cased; the key text is
// "native|sim|nativeID|layout" when the native identifier is non-empty, else
// "name|sim|track|layout". Invalid UTF-8 bytes pass through normalisation unchanged.
std::string TrackIdentityKey(std::string_view sim, std::string_view trackName,
                             std::string_view layoutName, std::string_view nativeID);

struct TrackIdentity {
  std::string Sim{};
  std::string TrackName{};
  std::string LayoutName{};
  std::string NativeID{};

  std::string Key() const;

  friend bool operator==(const TrackIdentity&, const TrackIdentity&) = default;
};

// ---------------------------------------------------------------------------------------------
// Enumerations (numeric values are what the converters read)

// Same numbering as the ingest session type. Anything a source does not classify is kPractice.
enum class SessionType : std::int32_t {
  kPractice = 0,
  kQualifying1 = 1,
  kQualifying2 = 2,
  kQualifying3 = 3,
  kRace = 4,
};

// Sector a driver is in.
enum class Sector : std::uint8_t {
  kNone = 0,  // not reported
  kSector1 = 1,
  kSector2 = 2,
  kSector3 = 3,  // last sector
};

// Finishing state of a driver.
enum class Status : std::uint8_t {
  kNotSet = 0,
  kRunning = 1,  // no finishing state yet
  kFinished = 2,
  kDidNotFinish = 3,
  kDisqualified = 4,
  kDidNotStart = 5,
};

// Whether a driver's laps count.
enum class CountLap : std::uint8_t {
  kNone = 0,        // neither lap nor time counts
  kLapOnly = 1,     // the lap counts, its time does not
  kLapAndTime = 2,  // lap and time count
};

// Derived by the rFactor 2 connector; 0 for every other source. 1..3 are "not green".
enum class SessionPhase : std::uint8_t {
  kGreen = 0,            // normal running
  kFormation = 1,        // formation lap or start countdown
  kYellowProcedure = 2,  // a yellow-flag procedure is under way
  kFullCourseYellow = 3,
};

// Which detail fields a sample can carry.
enum class TelemetryDetailProfile : std::uint8_t {
  kFull = 0,
  kReduced = 1,  // rFactor 2 dedicated-server source
};

// Source codes passed through unchanged (only rFactor 2 samples carry them); 0 = none.
using SurfaceType = std::uint8_t;
using ElectricMotorState = std::uint8_t;
using RearFlapLegalStatus = std::uint8_t;

// ---------------------------------------------------------------------------------------------
// Per-simulator session meta

// rFactor 2 and Le Mans Ultimate.
struct RF2Meta {
  std::uint8_t GameMode = 0;  // 0 single player; 1 and 3 dedicated-server kinds
  bool IsMultiplayer = false;
  std::string PlayerName{};
  bool SessionStarted = false;
  bool DMAEnabled = false;
  std::string PluginVersion{};
  std::string StatusMessage{};
  float PitSpeedLimit = 0;
  float StartET = 0;
  double Cloudiness = 0;
  double WindMaxSpeed = 0;
  double MinPathWetness = 0;
  double MaxPathWetness = 0;
  double AvgPathWetness = 0;

  friend bool operator==(const RF2Meta&, const RF2Meta&) = default;
};

struct IRacingMeta {
  std::int64_t SubSessionID = 0;  // 0 offline
  std::int64_t SessionID = 0;
  std::int32_t SeriesID = 0;
  std::int32_t SeasonID = 0;
  std::int32_t LeagueID = 0;
  bool Official = false;
  std::int32_t RaceWeek = 0;
  std::string EventType{};
  std::string Category{};
  std::string BuildVersion{};
  std::string PlayerUserName{};
  std::int32_t PlayerIRating = 0;
  std::string PlayerLicense{};

  friend bool operator==(const IRacingMeta&, const IRacingMeta&) = default;
};

// Assetto Corsa client.
struct ACMeta {
  std::string PlayerName{};
  std::string PlayerSurname{};
  std::string PlayerNick{};
  std::string CarModel{};
  std::string CarSkin{};
  std::string ACVersion{};
  std::string SMVersion{};
  bool IsTimedRace = false;
  bool HasExtraLap = false;
  std::int32_t PitWindowStart = 0;
  std::int32_t PitWindowEnd = 0;

  friend bool operator==(const ACMeta&, const ACMeta&) = default;
};

// Assetto Corsa dedicated server.
struct ACDedicatedMeta {
  std::string ServerName{};
  std::uint32_t ServerVersion = 0;
  std::uint32_t ProtocolVersion = 0;
  std::string TrackName{};
  std::string TrackConfig{};
  std::uint32_t SessionIndex = 0;
  std::uint32_t SessionCount = 0;
  std::uint32_t AmbientTemp = 0;
  std::uint32_t RoadTemp = 0;
  std::string WeatherGraphics{};

  friend bool operator==(const ACDedicatedMeta&, const ACDedicatedMeta&) = default;
};

// The alternative is told by its type. Absent meta is a null pointer in Session::Meta.
using SessionMeta = std::variant<RF2Meta, IRacingMeta, ACMeta, ACDedicatedMeta>;

// ---------------------------------------------------------------------------------------------
// Session snapshot

struct Driver {
  std::int32_t ID = 0;
  std::string Name{};
  std::string VehicleName{};
  std::string VehicleClass{};
  std::uint32_t CarNumber = 0;
  std::int32_t TotalLaps = 0;
  model::Sector Sector = model::Sector::kNone;
  model::Status Status = model::Status::kNotSet;
  std::string StatusReason{};
  // Sector-2 times are cumulative from lap start: sector 2 alone is S2 - S1, sector 3 is
  // lap - S2.
  double BestSector1 = 0;
  double BestSector2 = 0;
  double BestLapTime = 0;
  double LastSector1 = 0;
  double LastSector2 = 0;
  double LastLapTime = 0;
  double CurSector1 = 0;
  double CurSector2 = 0;
  std::int16_t Pits = 0;
  bool InPits = false;
  std::uint8_t Place = 0;
  std::uint8_t StartPosition = 0;
  double TimeBehindNext = 0;
  std::int32_t LapsBehindNext = 0;
  double TimeBehindLeader = 0;
  std::int32_t LapsBehindLeader = 0;
  double TimeLapStarted = 0;
  model::CountLap CountLap = model::CountLap::kNone;
  Vector Pos{};
  Vector LocalVel{};
  Vector LocalAccel{};

  friend bool operator==(const Driver&, const Driver&) = default;
};

struct Session {
  base::WallTime Time{};
  std::string ServerName{};
  std::vector<std::uint8_t> ServerIP{};  // 4- or 16-byte form; empty when not given
  std::uint16_t ServerPort = 0;
  std::int32_t NumPlayers = 0;
  std::int32_t MaxPlayers = 0;
  double SessionTime = 0;  // elapsed (rF2, iRacing) or left (AC client)
  double MaxSessionTime = 0;
  SessionType Type = SessionType::kPractice;
  std::string TrackName{};
  std::string TrackLayoutName{};
  std::string TrackNativeID{};
  std::int32_t MaxLaps = 0;
  double LapDist = 0;
  double Raining = 0;
  double AmbientTemp = 0;
  double TrackTemp = 0;
  std::vector<Driver> Drivers{};
  std::string GameType{};  // "rf2_client", "rf2_dedicated", "iracing_offline", ...
  std::string Sim{};
  std::shared_ptr<const SessionMeta> Meta{};  // null = absent
  std::string Connector{};                    // "rf2", "iracing", "ac" or "ac_dedicated"
  std::string SourceID{};

  // The meta record of that kind, or null when Meta is absent or of another kind.
  const RF2Meta* RF2() const noexcept;
  const IRacingMeta* IRacing() const noexcept;
  const ACMeta* AC() const noexcept;
  const ACDedicatedMeta* ACDedicated() const noexcept;

  // Sim, TrackName, TrackLayoutName, TrackNativeID, in that order.
  model::TrackIdentity TrackIdentity() const;
};

// ---------------------------------------------------------------------------------------------
// Telemetry sample

// One wheel; Telemetry::Wheels holds left front, right front, left rear, right rear.
struct WheelTelemetry {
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
  std::array<double, 3> Temperature{};  // left, centre, right
  double Wear = 0;
  model::SurfaceType SurfaceType = 0;
  std::uint8_t Flat = 0;
  std::uint8_t Detached = 0;
  double VerticalTireDeflection = 0;
  double WheelYLocation = 0;
  double Toe = 0;
  double TireCarcassTemperature = 0;

  friend bool operator==(const WheelTelemetry&, const WheelTelemetry&) = default;
};

struct Telemetry {
  base::WallTime Time{};
  std::string VehicleName{};
  std::uint64_t DriverID = 0;
  std::string SourceID{};
  Vector Position{};
  Vector LocalVelocity{};
  Vector LocalAcceleration{};
  Vector LocalRotation{};
  model::Euler Euler{};
  double Throttle = 0;
  double Brake = 0;
  double Steering = 0;
  double Clutch = 0;
  std::int32_t Gear = 0;
  double UnfilteredThrottle = 0;
  double UnfilteredBrake = 0;
  double UnfilteredSteering = 0;
  double UnfilteredClutch = 0;
  double EngineRPM = 0;
  double EngineMaxRPM = 0;
  double EngineWaterTemp = 0;
  double EngineOilTemp = 0;
  double ClutchRPM = 0;
  double EngineTorque = 0;
  std::uint32_t MaxGears = 0;
  double FrontRideHeight = 0;
  double RearRideHeight = 0;
  double Front3rdDeflection = 0;
  double Rear3rdDeflection = 0;
  double FrontWingHeight = 0;
  double FrontDownforce = 0;
  double RearDownforce = 0;
  double Drag = 0;
  double Fuel = 0;
  double FuelCapacity = 0;
  double RearBrakeBias = 0;
  std::string FrontTireCompoundName{};
  std::string RearTireCompoundName{};
  std::uint32_t FrontTireCompoundIndex = 0;
  std::uint32_t RearTireCompoundIndex = 0;
  std::array<WheelTelemetry, 4> Wheels{};
  double LastImpactTime = 0;
  double LastImpactMagnitude = 0;
  Vector LastImpactPos{};
  std::array<std::uint8_t, 8> DentSeverity{};
  double TurboBoostPressure = 0;
  double BatteryChargeFraction = 0;
  double ElectricMotorTorque = 0;
  double ElectricMotorRPM = 0;
  double ElectricMotorTemp = 0;
  double ElectricWaterTemp = 0;
  model::ElectricMotorState ElectricMotorState = 0;
  bool SpeedLimiter = false;
  bool Headlights = false;
  bool Overheating = false;
  bool FrontFlapActivated = false;
  bool RearFlapActivated = false;
  model::RearFlapLegalStatus RearFlapLegalStatus = 0;
  std::int32_t LapNumber = 0;
  double ElapsedTime = 0;
  double DeltaTime = 0;
  // rF2 numbers sectors 0, 1, 2; iRacing and the AC client 1, 2, 3; the AC server leaves 0.
  std::int32_t CurrentSector = 0;
  bool InPitLane = false;
  model::SessionPhase SessionPhase = model::SessionPhase::kGreen;
  // Only motion fields are meaningful; the ingest sender sends no detail for this sample.
  bool MotionOnly = false;
  // Not part of the record's JSON form.
  TelemetryDetailProfile DetailProfile = TelemetryDetailProfile::kFull;

  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

}  // namespace stintra::model
