#pragma once

// Le Mans Ultimate's own shared memory, "LMU_Data", member by member in declaration order.
// The InternalsPlugin records inside it are packed to 4 bytes; the container around them is
// declared without packing, so it takes the natural alignment of a Windows x64 build (long is
// 4 bytes, pointers, HWND and size_t 8, MAX_PATH 260).

#include <cstddef>

#include "simfeed/layout.h"
#include "simfeed/rf2_layout.h"

namespace stintra::simfeed::lmu {

inline constexpr std::size_t kPack = 4;
inline constexpr std::size_t kNatural = 8;
inline constexpr std::size_t kMaxVehicles = 104;
inline constexpr std::size_t kEventCount = 16;
inline constexpr std::size_t kMaxPath = 260;

inline constexpr char kDataName[] = "LMU_Data";
inline constexpr char kLockName[] = "LMU_SharedMemoryLockData";

// SharedMemoryEvent, in declaration order.
enum Event : std::size_t {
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
  kFfb,
};

// The game's TelemInfoV01: rFactor 2's, with DeltaBest ahead of the battery member and the
// driver-aid and energy members carved out of the expansion.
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
    F32("PhysicsToGraphicsOffset", 3), F32("PhysicalSteeringWheelRange"), F64("DeltaBest"),
    F64("BatteryChargeFraction"), F64("ElectricBoostMotorTorque"), F64("ElectricBoostMotorRPM"),
    F64("ElectricBoostMotorTemperature"), F64("ElectricBoostWaterTemperature"),
    U8("ElectricBoostMotorState"), U8("LapInvalidated"), U8("ABSActive"), U8("TCActive"),
    U8("SpeedLimiterActive"), U8("WiperState"), U8("TC"), U8("TCMax"), U8("TCSlip"),
    U8("TCSlipMax"), U8("TCCut"), U8("TCCutMax"), U8("ABS"), U8("ABSMax"), U8("MotorMap"),
    U8("MotorMapMax"), U8("Migration"), U8("MigrationMax"), U8("FrontAntiSway"),
    U8("FrontAntiSwayMax"), U8("RearAntiSway"), U8("RearAntiSwayMax"), U8("LiftAndCoastProgress"),
    U8("TrackLimitsSteps"), F32("Regen"), F32("SOC"), F32("VirtualEnergy"), F32("TimeGapCarAhead"),
    F32("TimeGapCarBehind"), F32("TimeGapPlaceAhead"), F32("TimeGapPlaceBehind"),
    Char("VehicleModel", 30), U8("VehicleClass"), U8("VehicleChampionship"), U8("Expansion", 20),
    Nested("Wheels", rf2::kWheel, 4));

// ApplicationStateV01.
inline constexpr auto kApplicationState = MakeLayout(
    kPack, U64("AppWindow"), U32("Width"), U32("Height"), U32("RefreshRate"), U32("Windowed"),
    U8("OptionsLocation"), Char("OptionsPage", 31), U8("Expansion", 204));

inline constexpr auto kGeneric =
    MakeLayout(kNatural, U32("Events", kEventCount), I32("GameVersion"), F32("FFBTorque"),
               Nested("AppInfo", kApplicationState));

inline constexpr auto kPaths =
    MakeLayout(kNatural, Char("UserData", kMaxPath), Char("CustomVariables", kMaxPath),
               Char("StewardResults", kMaxPath), Char("PlayerProfile", kMaxPath),
               Char("PluginsFolder", kMaxPath));

// ScoringInfoV01 and VehicleScoringInfoV01 have rFactor 2's size and keep its members where
// they were; the game's additions sit in what rFactor 2 left as expansion.
inline constexpr auto kScoringData = MakeLayout(
    kNatural, Nested("ScoringInfo", rf2::kScoringInfo), U64("ScoringStreamSize"),
    Nested("VehScoringInfo", rf2::kVehicleScoring, kMaxVehicles), Char("ScoringStream", 65536));

inline constexpr auto kTelemetryData =
    MakeLayout(kNatural, U8("ActiveVehicles"), U8("PlayerVehicleIdx"), U8("PlayerHasVehicle"),
               Nested("TelemInfo", kVehicleTelemetry, kMaxVehicles));

inline constexpr auto kObject =
    MakeLayout(kNatural, Nested("Generic", kGeneric), Nested("Paths", kPaths),
               Nested("Scoring", kScoringData), Nested("Telemetry", kTelemetryData));

// The lock the game takes around its writes: waiters, then busy.
inline constexpr auto kLock = MakeLayout(kNatural, I32("Waiters"), I32("Busy"));

static_assert(kVehicleTelemetry.Size() == 1888);
static_assert(kApplicationState.Size() == 260);
static_assert(kObject.Size() == 324824);

}  // namespace stintra::simfeed::lmu
