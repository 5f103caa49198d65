#pragma once

// Assetto Corsa's three shared-memory pages, member by member in declaration order. The pages
// are compiled with 4-byte packing; texts are UTF-16.

#include <cstddef>

#include "simfeed/layout.h"

namespace stintra::simfeed::ac {

inline constexpr std::size_t kPack = 4;

inline constexpr char kPhysicsName[] = "Local\\acpmf_physics";
inline constexpr char kGraphicsName[] = "Local\\acpmf_graphics";
inline constexpr char kStaticName[] = "Local\\acpmf_static";

inline constexpr auto kPhysics = MakeLayout(
    kPack, I32("PacketId"), F32("Gas"), F32("Brake"), F32("Fuel"), I32("Gear"), I32("RPMs"),
    F32("SteerAngle"), F32("SpeedKmh"), F32("Velocity", 3), F32("AccG", 3), F32("WheelSlip", 4),
    F32("WheelLoad", 4), F32("WheelsPressure", 4), F32("WheelAngularSpeed", 4), F32("TyreWear", 4),
    F32("TyreDirtyLevel", 4), F32("TyreCoreTemperature", 4), F32("CamberRAD", 4),
    F32("SuspensionTravel", 4), F32("Drs"), F32("TC"), F32("Heading"), F32("Pitch"), F32("Roll"),
    F32("CgHeight"), F32("CarDamage", 5), I32("NumberOfTyresOut"), I32("PitLimiterOn"), F32("Abs"),
    F32("KersCharge"), F32("KersInput"), I32("AutoShifterOn"), F32("RideHeight", 2),
    F32("TurboBoost"), F32("Ballast"), F32("AirDensity"), F32("AirTemp"), F32("RoadTemp"),
    F32("LocalAngularVel", 3), F32("FinalFF"), F32("PerformanceMeter"), I32("EngineBrake"),
    I32("ErsRecoveryLevel"), I32("ErsPowerLevel"), I32("ErsHeatCharging"), I32("ErsIsCharging"),
    F32("KersCurrentKJ"), I32("DrsAvailable"), I32("DrsEnabled"), F32("BrakeTemp", 4),
    F32("Clutch"), F32("TyreTempI", 4), F32("TyreTempM", 4), F32("TyreTempO", 4),
    I32("IsAIControlled"), F32("TyreContactPoint", 12), F32("TyreContactNormal", 12),
    F32("TyreContactHeading", 12), F32("BrakeBias"), F32("LocalVelocity", 3));

inline constexpr auto kGraphics = MakeLayout(
    kPack, I32("PacketId"), I32("Status"), I32("Session"), WChar("CurrentTime", 15),
    WChar("LastTime", 15), WChar("BestTime", 15), WChar("Split", 15), I32("CompletedLaps"),
    I32("Position"), I32("ICurrentTime"), I32("ILastTime"), I32("IBestTime"),
    F32("SessionTimeLeft"), F32("DistanceTraveled"), I32("IsInPit"), I32("CurrentSectorIndex"),
    I32("LastSectorTime"), I32("NumberOfLaps"), WChar("TyreCompound", 33),
    F32("ReplayTimeMultiplier"), F32("NormalizedCarPosition"), F32("CarCoordinates", 3),
    F32("PenaltyTime"), I32("Flag"), I32("IdealLineOn"), I32("IsInPitLane"), F32("SurfaceGrip"),
    I32("MandatoryPitDone"), F32("WindSpeed"), F32("WindDirection"));

// The track configuration holds 15 units here, which puts the fields after it where the
// consumers of this page expect them.
inline constexpr auto kStatic = MakeLayout(
    kPack, WChar("SMVersion", 15), WChar("ACVersion", 15), I32("NumberOfSessions"), I32("NumCars"),
    WChar("CarModel", 33), WChar("Track", 33), WChar("PlayerName", 33), WChar("PlayerSurname", 33),
    WChar("PlayerNick", 33), I32("SectorCount"), F32("MaxTorque"), F32("MaxPower"), I32("MaxRpm"),
    F32("MaxFuel"), F32("SuspensionMaxTravel", 4), F32("TyreRadius", 4), F32("MaxTurboBoost"),
    F32("Deprecated1"), F32("Deprecated2"), I32("PenaltiesEnabled"), F32("AidFuelRate"),
    F32("AidTireRate"), F32("AidMechanicalDamage"), I32("AidAllowTyreBlankets"),
    F32("AidStability"), I32("AidAutoClutch"), I32("AidAutoBlip"), I32("HasDRS"), I32("HasERS"),
    I32("HasKERS"), F32("KersMaxJ"), I32("EngineBrakeSettingsCount"),
    I32("ErsPowerControllerCount"), F32("TrackSPlineLength"), WChar("TrackConfiguration", 15),
    F32("ErsMaxJ"), I32("IsTimedRace"), I32("HasExtraLap"), WChar("CarSkin", 33),
    I32("ReversedGridPositions"), I32("PitWindowStart"), I32("PitWindowEnd"));

enum Status : int { kOff = 0, kReplay = 1, kLive = 2, kPause = 3 };
enum SessionType : int { kPractice = 0, kQualify = 1, kRace = 2 };
enum Flag : int { kNoFlag = 0, kBlueFlag = 1, kYellowFlag = 2, kCheckeredFlag = 5 };

}  // namespace stintra::simfeed::ac
