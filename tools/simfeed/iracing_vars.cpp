#include "simfeed/iracing_vars.h"

#include <array>
#include <string>

namespace stintra::simfeed::iracing {
namespace {

constexpr int kCars = static_cast<int>(kMaxCars);
using enum VarType;

struct Fixed {
  std::string_view name;
  VarType type;
  int count;
  std::string_view unit;
  std::string_view desc;
};

constexpr auto kFixed = std::to_array<Fixed>({
    {"SessionTime", kDouble, 1, "s", "Seconds since session start"},
    {"SessionTick", kInt, 1, "", "Current update number"},
    {"SessionNum", kInt, 1, "", "Session number"},
    {"SessionState", kInt, 1, "irsdk_SessionState", "Session state"},
    {"SessionFlags", kBitField, 1, "irsdk_Flags", "Session flags"},
    {"SessionTimeRemain", kDouble, 1, "s", "Seconds left till session ends"},
    {"SessionLapsRemain", kInt, 1, "", "Laps left till session ends"},
    {"PlayerCarIdx", kInt, 1, "", "Player's car index"},
    {"PlayerCarPosition", kInt, 1, "", "Player's position in race"},
    {"IsOnTrack", kBool, 1, "", "Player car is on track"},
    {"OnPitRoad", kBool, 1, "", "Player car is on pit road"},
    {"CarIdxLap", kInt, kCars, "", "Laps started by car index"},
    {"CarIdxLapCompleted", kInt, kCars, "", "Laps completed by car index"},
    {"CarIdxLapDistPct", kFloat, kCars, "%", "Percentage distance around lap by car index"},
    {"CarIdxTrackSurface", kInt, kCars, "irsdk_TrkLoc", "Track surface type by car index"},
    {"CarIdxOnPitRoad", kBool, kCars, "", "On pit road between the cones by car index"},
    {"CarIdxPosition", kInt, kCars, "", "Race position by car index"},
    {"CarIdxClassPosition", kInt, kCars, "", "Class race position by car index"},
    {"CarIdxF2Time", kFloat, kCars, "s", "Race time behind leader by car index"},
    {"CarIdxEstTime", kFloat, kCars, "s", "Estimated time to reach current location by car index"},
    {"CarIdxLastLapTime", kFloat, kCars, "s", "Last lap time by car index"},
    {"CarIdxBestLapTime", kFloat, kCars, "s", "Best lap time by car index"},
    {"CarIdxGear", kInt, kCars, "", "Gear by car index"},
    {"CarIdxRPM", kFloat, kCars, "revs/min", "Engine rpm by car index"},
    {"CarIdxSteer", kFloat, kCars, "rad", "Steering wheel angle by car index"},
    {"Speed", kFloat, 1, "m/s", "Ground speed"},
    {"RPM", kFloat, 1, "revs/min", "Engine rpm"},
    {"Gear", kInt, 1, "", "-1=reverse 0=neutral 1..n=current gear"},
    {"Lap", kInt, 1, "", "Laps started"},
    {"LapCompleted", kInt, 1, "", "Laps completed"},
    {"LapDist", kFloat, 1, "m", "Meters traveled from start/finish line this lap"},
    {"LapDistPct", kFloat, 1, "%", "Percentage distance around lap"},
    {"LapCurrentLapTime", kFloat, 1, "s", "Estimate of current lap time"},
    {"LapLastLapTime", kFloat, 1, "s", "Last lap time"},
    {"LapBestLapTime", kFloat, 1, "s", "Best lap time"},
    {"LapDeltaToBestLap", kFloat, 1, "s", "Delta time for best lap"},
    {"Throttle", kFloat, 1, "%", "0=off throttle to 1=full throttle"},
    {"Brake", kFloat, 1, "%", "0=brake released to 1=max pedal force"},
    {"Clutch", kFloat, 1, "%", "0=disengaged to 1=fully engaged"},
    {"SteeringWheelAngle", kFloat, 1, "rad", "Steering wheel angle"},
    {"ThrottleRaw", kFloat, 1, "%", "Raw throttle input"},
    {"BrakeRaw", kFloat, 1, "%", "Raw brake input"},
    {"FuelLevel", kFloat, 1, "l", "Litres of fuel remaining"},
    {"FuelLevelPct", kFloat, 1, "%", "Percent fuel remaining"},
    {"WaterTemp", kFloat, 1, "C", "Engine coolant temperature"},
    {"OilTemp", kFloat, 1, "C", "Engine oil temperature"},
    {"EngineWarnings", kBitField, 1, "irsdk_EngineWarnings", "Bitfield of engine warnings"},
    {"VelocityX", kFloat, 1, "m/s", "X velocity"},
    {"VelocityY", kFloat, 1, "m/s", "Y velocity"},
    {"VelocityZ", kFloat, 1, "m/s", "Z velocity"},
    {"LatAccel", kFloat, 1, "m/s^2", "Lateral acceleration"},
    {"LongAccel", kFloat, 1, "m/s^2", "Longitudinal acceleration"},
    {"VertAccel", kFloat, 1, "m/s^2", "Vertical acceleration, with gravity"},
    {"YawRate", kFloat, 1, "rad/s", "Yaw rate"},
    {"PitchRate", kFloat, 1, "rad/s", "Pitch rate"},
    {"RollRate", kFloat, 1, "rad/s", "Roll rate"},
    {"Yaw", kFloat, 1, "rad", "Yaw orientation"},
    {"Pitch", kFloat, 1, "rad", "Pitch orientation"},
    {"Roll", kFloat, 1, "rad", "Roll orientation"},
    {"AirTemp", kFloat, 1, "C", "Temperature of air at start/finish line"},
    {"TrackTemp", kFloat, 1, "C", "Temperature of track at start/finish line"},
    {"TrackTempCrew", kFloat, 1, "C", "Temperature of track measured by crew around track"},
    {"TrackWetness", kInt, 1, "irsdk_TrackWetness", "How wet is the average track surface"},
    {"Precipitation", kFloat, 1, "%", "Precipitation at start/finish line"},
});

// Repeated for each wheel with the wheel's prefix.
constexpr auto kWheel = std::to_array<Fixed>({
    {"coldPressure", kFloat, 1, "kPa", "Tyre cold pressure"},
    {"tempCL", kFloat, 1, "C", "Tyre carcass temperature left"},
    {"tempCM", kFloat, 1, "C", "Tyre carcass temperature middle"},
    {"tempCR", kFloat, 1, "C", "Tyre carcass temperature right"},
    {"wearL", kFloat, 1, "%", "Tyre tread left"},
    {"wearM", kFloat, 1, "%", "Tyre tread middle"},
    {"wearR", kFloat, 1, "%", "Tyre tread right"},
    {"shockDefl", kFloat, 1, "m", "Shock deflection"},
    {"rideHeight", kFloat, 1, "m", "Ride height"},
    {"brakeLinePress", kFloat, 1, "bar", "Brake line pressure"},
});

static_assert(kFixed.size() + 4 * kWheel.size() <= kMaxVars);

}  // namespace

std::vector<VarEntry> Variables() {
  std::vector<VarEntry> vars;
  for (const Fixed& f : kFixed) {
    vars.push_back({std::string(f.name), f.type, f.count, f.unit, f.desc});
  }
  for (std::string_view wheel : {"LF", "RF", "LR", "RR"}) {
    for (const Fixed& f : kWheel) {
      vars.push_back({std::string(wheel) + std::string(f.name), f.type, f.count, f.unit, f.desc});
    }
  }
  return vars;
}

}  // namespace stintra::simfeed::iracing
