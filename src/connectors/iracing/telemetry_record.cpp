/*
 * Turns one snapshot plus optional decoded session info into a model::Telemetry record. Most
 * fields are read by name as floats, with an unreadable variable giving 0; gear, lap, times and
 * sector are set only when their variable is readable and otherwise keep the record's defaults.
 * Session info supplies the vehicle name, driver id, RPM limit, fuel capacity and sector splits,
 * and per-wheel values come from a fixed table of names.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "connectors/iracing/records.h"

namespace stintra::connectors::iracing {
namespace {

// Full variable names per wheel, so that no name is put together on the hot path.
struct WheelVars {
  std::string_view coldPressure, shockDefl, brakeLinePress;
  std::array<std::string_view, 3> temp;  // CL, CM, CR
  std::array<std::string_view, 3> wear;  // L, M, R
};

// The order LF, RF, LR, RR fixes each wheel's index in t.Wheels.
constexpr std::array<WheelVars, 4> kWheels{{
    {"LFcoldPressure",
     "LFshockDefl",
     "LFbrakeLinePress",
     {"LFtempCL", "LFtempCM", "LFtempCR"},
     {"LFwearL", "LFwearM", "LFwearR"}},
    {"RFcoldPressure",
     "RFshockDefl",
     "RFbrakeLinePress",
     {"RFtempCL", "RFtempCM", "RFtempCR"},
     {"RFwearL", "RFwearM", "RFwearR"}},
    {"LRcoldPressure",
     "LRshockDefl",
     "LRbrakeLinePress",
     {"LRtempCL", "LRtempCM", "LRtempCR"},
     {"LRwearL", "LRwearM", "LRwearR"}},
    {"RRcoldPressure",
     "RRshockDefl",
     "RRbrakeLinePress",
     {"RRtempCL", "RRtempCM", "RRtempCR"},
     {"RRwearL", "RRwearM", "RRwearR"}},
}};

// Unreadable and genuinely zero values cannot be told apart here.
double Get(const Snapshot& s, std::string_view name) {
  return s.Float(name).value_or(0);
}

model::WheelTelemetry Wheel(const Snapshot& s, const WheelVars& w) {
  model::WheelTelemetry out;
  out.Pressure = Get(s, w.coldPressure);
  out.SuspensionDeflection = Get(s, w.shockDefl);
  out.BrakePressure = Get(s, w.brakeLinePress);
  for (std::size_t i = 0; i < 3; ++i)
    out.Temperature[i] = Get(s, w.temp[i]);
  // GripFract is the mean of the readable wear values and Wear is one minus the smallest; e.g.
  // 0.9, 0.8, 0.95 give 0.883 and 0.2. With none readable both keep their defaults.
  double sum = 0;
  double least = 0;
  int present = 0;
  for (std::string_view name : w.wear) {
    if (const auto v = s.Float(name)) {
      // The first readable value seeds the minimum so the starting 0 never wins.
      least = present == 0 ? *v : std::min(least, *v);
      sum += *v;
      ++present;
    }
  }
  if (present > 0) {
    out.GripFract = sum / present;
    out.Wear = 1 - least;
  }
  return out;
}

}  // namespace

// The last sector in list order whose start is at or below d sets the result to its number plus
// one; below every start the result stays 1. Example: starts 0.0, 0.4, 0.7 numbered 0, 1, 2 and d
// = 0.5 give 2.
std::int32_t CurrentSector(const SplitTimeInfo& split, double d) {
  std::int32_t r = 1;
  for (const YAMLSector& sector : split.Sectors) {
    if (d >= sector.SectorStartPct) r = sector.SectorNum + 1;
  }
  return r;
}

model::Telemetry TelemetryRecord(const Snapshot& s, const SessionYAML* info, base::WallTime now) {
  model::Telemetry t;
  t.Time = now;
  t.SourceID = kSourceID;

  const YAMLDriver* player = nullptr;
  // Without a readable PlayerCarIdx the lookup uses car index 0.
  if (info != nullptr) player = FindDriver(info->DriverInfo, s.Int("PlayerCarIdx").value_or(0));
  if (player != nullptr) {
    // The first non-empty of the three names is used; if all are empty VehicleName is left
    // unchanged.
    for (const std::string* name :
         {&player->CarScreenName, &player->CarScreenNameShort, &player->CarPath}) {
      if (!name->empty()) {
        t.VehicleName = *name;
        break;
      }
    }
    t.DriverID = static_cast<std::uint64_t>(player->UserID);
  }

  t.LocalVelocity = {Get(s, "VelocityX"), Get(s, "VelocityY"), Get(s, "VelocityZ")};
  t.LocalAcceleration = {Get(s, "LongAccel"), Get(s, "VertAccel"), Get(s, "LatAccel")};
  t.LocalRotation = {Get(s, "RollRate"), Get(s, "YawRate"), Get(s, "PitchRate")};
  t.Euler = {Get(s, "Yaw"), Get(s, "Pitch"), Get(s, "Roll")};
  t.Throttle = Get(s, "Throttle");
  t.Brake = Get(s, "Brake");
  t.Clutch = Get(s, "Clutch");
  t.Steering = Get(s, "SteeringWheelAngle");
  if (const auto gear = s.Int("Gear")) t.Gear = *gear;
  t.UnfilteredThrottle = Get(s, "ThrottleRaw");
  t.UnfilteredBrake = Get(s, "BrakeRaw");
  // No separate unfiltered clutch or steering is read; the filtered values are copied.
  t.UnfilteredClutch = t.Clutch;
  t.UnfilteredSteering = t.Steering;
  t.EngineRPM = Get(s, "RPM");
  if (info != nullptr) {
    const DriverInfo& d = info->DriverInfo;
    // The shift-light RPM is preferred over the redline; when neither is positive EngineMaxRPM is
    // left unchanged.
    if (d.DriverCarSLLastRPM > 0) {
      t.EngineMaxRPM = d.DriverCarSLLastRPM;
    } else if (d.DriverCarRedLine > 0) {
      t.EngineMaxRPM = d.DriverCarRedLine;
    }
    t.FuelCapacity = d.DriverCarFuelMaxLtr;
  }
  t.EngineWaterTemp = Get(s, "WaterTemp");
  t.EngineOilTemp = Get(s, "OilTemp");
  t.Fuel = Get(s, "FuelLevel");
  for (std::size_t w = 0; w < kWheels.size(); ++w)
    t.Wheels[w] = Wheel(s, kWheels[w]);
  t.SpeedLimiter = s.Int("OnPitRoad").value_or(0) != 0;
  // Only bit 0 of EngineWarnings sets Overheating.
  if (const auto warnings = s.Int("EngineWarnings")) t.Overheating = (*warnings & 1) != 0;
  if (const auto lap = s.Int("Lap")) t.LapNumber = *lap;
  if (const auto elapsed = s.Float("SessionTime")) t.ElapsedTime = *elapsed;
  if (const auto delta = s.Float("LapDeltaToBestLap")) t.DeltaTime = *delta;
  // The sector is only computed when the session lists split points.
  if (info != nullptr && !info->SplitTimeInfo.Sectors.empty()) {
    if (const auto d = s.Float("LapDistPct"))
      t.CurrentSector = CurrentSector(info->SplitTimeInfo, *d);
  }
  return t;
}

}  // namespace stintra::connectors::iracing
