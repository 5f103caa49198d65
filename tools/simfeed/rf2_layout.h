#pragma once

// The rFactor 2 shared-memory map plug-in's buffers, member by member in declaration order.
// The plug-in's header is compiled with 4-byte packing.

#include <cstddef>

#include "simfeed/layout.h"

namespace stintra::simfeed::rf2 {

inline constexpr std::size_t kPack = 4;
inline constexpr std::size_t kMaxVehicles = 128;
inline constexpr std::size_t kMaxTrackedIds = 512;
inline constexpr std::size_t kStatusMessageLen = 128;
inline constexpr std::size_t kRulesMessageLen = 96;

inline constexpr char kTelemetryName[] = "$rFactor2SMMP_Telemetry$";
inline constexpr char kScoringName[] = "$rFactor2SMMP_Scoring$";
inline constexpr char kExtendedName[] = "$rFactor2SMMP_Extended$";
inline constexpr char kWeatherName[] = "$rFactor2SMMP_Weather$";

inline constexpr auto kWheel = MakeLayout(
    kPack, F64("SuspensionDeflection"), F64("RideHeight"), F64("SuspForce"), F64("BrakeTemp"),
    F64("BrakePressure"), F64("Rotation"), F64("LateralPatchVel"), F64("LongitudinalPatchVel"),
    F64("LateralGroundVel"), F64("LongitudinalGroundVel"), F64("Camber"), F64("LateralForce"),
    F64("LongitudinalForce"), F64("TireLoad"), F64("GripFract"), F64("Pressure"),
    F64("Temperature", 3), F64("Wear"), Char("TerrainName", 16), U8("SurfaceType"), U8("Flat"),
    U8("Detached"), U8("StaticUndeflectedRadius"), F64("VerticalTireDeflection"),
    F64("WheelYLocation"), F64("Toe"), F64("TireCarcassTemperature"),
    F64("TireInnerLayerTemperature", 3), U8("Expansion", 24));

inline constexpr auto kVehicleTelemetry = MakeLayout(
    kPack, I32("ID"), F64("DeltaTime"), F64("ElapsedTime"), I32("LapNumber"), F64("LapStartET"),
    Char("VehicleName", 64), Char("TrackName", 64), Vec3("Pos"), Vec3("LocalVel"),
    Vec3("LocalAccel"), Vec3("Ori", 3), Vec3("LocalRot"), Vec3("LocalRotAccel"), I32("Gear"),
    F64("EngineRPM"), F64("EngineWaterTemp"), F64("EngineOilTemp"), F64("ClutchRPM"),
    F64("UnfilteredThrottle"), F64("UnfilteredBrake"), F64("UnfilteredSteering"),
    F64("UnfilteredClutch"), F64("FilteredThrottle"), F64("FilteredBrake"), F64("FilteredSteering"),
    F64("FilteredClutch"), F64("SteeringShaftTorque"), F64("Front3rdDeflection"),
    F64("Rear3rdDeflection"), F64("FrontWingHeight"), F64("FrontRideHeight"), F64("RearRideHeight"),
    F64("Drag"), F64("FrontDownforce"), F64("RearDownforce"), F64("Fuel"), F64("EngineMaxRPM"),
    U8("ScheduledStops"), U8("Overheating"), U8("Detached"), U8("Headlights"),
    U8("DentSeverity", 8), F64("LastImpactET"), F64("LastImpactMagnitude"), Vec3("LastImpactPos"),
    F64("EngineTorque"), I32("CurrentSector"), U8("SpeedLimiter"), U8("MaxGears"),
    U8("FrontTireCompoundIndex"), U8("RearTireCompoundIndex"), F64("FuelCapacity"),
    U8("FrontFlapActivated"), U8("RearFlapActivated"), U8("RearFlapLegalStatus"),
    U8("IgnitionStarter"), Char("FrontTireCompoundName", 18), Char("RearTireCompoundName", 18),
    U8("SpeedLimiterAvailable"), U8("AntiStallActivated"), U8("Unused", 2),
    F32("VisualSteeringWheelRange"), F64("RearBrakeBias"), F64("TurboBoostPressure"),
    F32("PhysicsToGraphicsOffset", 3), F32("PhysicalSteeringWheelRange"),
    F64("BatteryChargeFraction"), F64("ElectricBoostMotorTorque"), F64("ElectricBoostMotorRPM"),
    F64("ElectricBoostMotorTemperature"), F64("ElectricBoostWaterTemperature"),
    U8("ElectricBoostMotorState"), U8("Expansion", 111), Nested("Wheels", kWheel, 4));

inline constexpr auto kTelemetry =
    MakeLayout(kPack, U32("VersionUpdateBegin"), U32("VersionUpdateEnd"), I32("BytesUpdatedHint"),
               I32("NumVehicles"), Nested("Vehicles", kVehicleTelemetry, kMaxVehicles));

inline constexpr auto kScoringInfo = MakeLayout(
    kPack, Char("TrackName", 64), I32("Session"), F64("CurrentET"), F64("EndET"), I32("MaxLaps"),
    F64("LapDist"), U8("ResultsStreamPointer", 8), I32("NumVehicles"), U8("GamePhase"),
    I8("YellowFlagState"), I8("SectorFlag", 3), U8("StartLight"), U8("NumRedLights"),
    U8("InRealtime"), Char("PlayerName", 32), Char("PlrFileName", 64), F64("DarkCloud"),
    F64("Raining"), F64("AmbientTemp"), F64("TrackTemp"), Vec3("Wind"), F64("MinPathWetness"),
    F64("MaxPathWetness"), U8("GameMode"), U8("IsPasswordProtected"), U16("ServerPort"),
    U32("ServerPublicIP"), I32("MaxPlayers"), Char("ServerName", 32), F32("StartET"),
    F64("AvgPathWetness"), U8("Expansion", 200), U8("VehiclePointer", 8));

inline constexpr auto kVehicleScoring = MakeLayout(
    kPack, I32("ID"), Char("DriverName", 32), Char("VehicleName", 64), I16("TotalLaps"),
    I8("Sector"), I8("FinishStatus"), F64("LapDist"), F64("PathLateral"), F64("TrackEdge"),
    F64("BestSector1"), F64("BestSector2"), F64("BestLapTime"), F64("LastSector1"),
    F64("LastSector2"), F64("LastLapTime"), F64("CurSector1"), F64("CurSector2"),
    I16("NumPitstops"), I16("NumPenalties"), U8("IsPlayer"), I8("Control"), U8("InPits"),
    U8("Place"), Char("VehicleClass", 32), F64("TimeBehindNext"), I32("LapsBehindNext"),
    F64("TimeBehindLeader"), I32("LapsBehindLeader"), F64("LapStartET"), Vec3("Pos"),
    Vec3("LocalVel"), Vec3("LocalAccel"), Vec3("Ori", 3), Vec3("LocalRot"), Vec3("LocalRotAccel"),
    U8("Headlights"), U8("PitState"), U8("ServerScored"), U8("IndividualPhase"),
    I32("Qualification"), F64("TimeIntoLap"), F64("EstimatedLapTime"), Char("PitGroup", 24),
    U8("Flag"), U8("UnderYellow"), U8("CountLapFlag"), U8("InGarageStall"), U8("UpgradePack", 16),
    F32("PitLapDist"), F32("BestLapSector1"), F32("BestLapSector2"), U8("Expansion", 48));

inline constexpr auto kScoring = MakeLayout(
    kPack, U32("VersionUpdateBegin"), U32("VersionUpdateEnd"), I32("BytesUpdatedHint"),
    Nested("ScoringInfo", kScoringInfo), Nested("Vehicles", kVehicleScoring, kMaxVehicles));

inline constexpr auto kPhysicsOptions = MakeLayout(
    kPack, U8("TractionControl"), U8("AntiLockBrakes"), U8("StabilityControl"), U8("AutoShift"),
    U8("AutoClutch"), U8("Invulnerable"), U8("OppositeLock"), U8("SteeringHelp"), U8("BrakingHelp"),
    U8("SpinRecovery"), U8("AutoPit"), U8("AutoLift"), U8("AutoBlip"), U8("FuelMult"),
    U8("TireMult"), U8("MechFail"), U8("AllowPitcrewPush"), U8("RepeatShifts"), U8("HoldClutch"),
    U8("AutoReverse"), U8("AlternateNeutral"), U8("AIControl"), U8("Unused1"), U8("Unused2"),
    F32("ManualShiftOverrideTime"), F32("AutoShiftOverrideTime"), F32("SpeedSensitiveSteering"),
    F32("SteerRatioSpeed"));

inline constexpr auto kTrackedDamage =
    MakeLayout(kPack, F64("MaxImpactMagnitude"), F64("AccumulatedImpactMagnitude"));

inline constexpr auto kVehScoringCapture =
    MakeLayout(kPack, I32("ID"), U8("Place"), U8("IsPlayer"), I8("FinishStatus"));

inline constexpr auto kSessionTransitionCapture =
    MakeLayout(kPack, U8("GamePhase"), I32("Session"), I32("NumScoringVehicles"),
               Nested("ScoringVehicles", kVehScoringCapture, kMaxVehicles));

inline constexpr auto kExtended = MakeLayout(
    kPack, U32("VersionUpdateBegin"), U32("VersionUpdateEnd"), Char("Version", 12), U8("Is64Bit"),
    Nested("Physics", kPhysicsOptions), Nested("TrackedDamages", kTrackedDamage, kMaxTrackedIds),
    U8("InRealtimeFC"), U8("MultimediaThreadStarted"), U8("SimulationThreadStarted"),
    U8("SessionStarted"), U64("TicksSessionStarted"), U64("TicksSessionEnded"),
    Nested("SessionTransitionCapture", kSessionTransitionCapture),
    Char("DisplayedMessageUpdateCapture", 128), U8("DirectMemoryAccessEnabled"),
    U64("TicksStatusMessageUpdated"), Char("StatusMessage", kStatusMessageLen),
    U64("TicksLastHistoryMessageUpdated"), Char("LastHistoryMessage", kStatusMessageLen),
    F32("CurrentPitSpeedLimit"), U8("SCRPluginEnabled"), I32("SCRPluginDoubleFileType"),
    U64("TicksLSIPhaseMessageUpdated"), Char("LSIPhaseMessage", kRulesMessageLen),
    U64("TicksLSIPitStateMessageUpdated"), Char("LSIPitStateMessage", kRulesMessageLen),
    U64("TicksLSIOrderInstructionMessageUpdated"),
    Char("LSIOrderInstructionMessage", kRulesMessageLen),
    U64("TicksLSIRulesInstructionMessageUpdated"),
    Char("LSIRulesInstructionMessage", kRulesMessageLen), I32("UnsubscribedBuffersMask"),
    U8("HWControlInputEnabled"), U8("WeatherControlInputEnabled"), U8("RulesControlInputEnabled"),
    U8("PluginControlInputEnabled"));

inline constexpr auto kWeatherControl = MakeLayout(
    kPack, F64("ET"), F64("Raining", 9), F64("Cloudiness"), F64("AmbientTempK"),
    F64("WindMaxSpeed"), U8("ApplyCloudinessInstantly"), U8("Unused", 3), U8("Expansion", 508));

inline constexpr auto kWeather =
    MakeLayout(kPack, U32("VersionUpdateBegin"), U32("VersionUpdateEnd"), F64("TrackNodeSize"),
               Nested("WeatherInfo", kWeatherControl));

// rF2 game phases and game modes as the plug-in reports them.
enum GamePhase : unsigned char {
  kBeforeSession = 0,
  kReconnaissance = 1,
  kGridWalk = 2,
  kFormation = 3,
  kCountdown = 4,
  kGreenFlag = 5,
  kFullCourseYellow = 6,
  kSessionStopped = 7,
  kSessionOver = 8,
};

enum class GameMode : unsigned char {
  kSinglePlayer = 0,
  kServer = 1,
  kClient = 2,
  kServerAndClient = 3,
};

}  // namespace stintra::simfeed::rf2
