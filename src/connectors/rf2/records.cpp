#include "connectors/rf2/records.h"

#include <algorithm>
#include <memory>

#include "utils/c_string.h"

namespace stintra::connectors::rf2 {
namespace {

constexpr double kKelvin = 273.15;

model::Vector AsIs(const Vec3& v) {
  return {v.X, v.Y, v.Z};
}
// The plug-in's world has z pointing the other way.
model::Vector FlipZ(const Vec3& v) {
  return {v.X, v.Y, -v.Z};
}

model::Euler Orientation(const std::array<Vec3, 3>& ori) {
  model::Euler e = model::EulerFromBasis({AsIs(ori[0]), AsIs(ori[1]), AsIs(ori[2])});
  e.Yaw = -e.Yaw;
  return e;
}

// Kelvin to Celsius; 0 stays 0 (not reported). A NaN takes the subtraction.
double Celsius(double k) {
  return k == 0 ? 0 : k - kKelvin;
}

std::int32_t TelemetrySector(std::int32_t raw) {
  const auto index = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw) & 0x7FFFFFFFU);
  return index <= 2 ? index : 0;
}

// Scoring numbers the sectors 1, 2, 0; telemetry 0, 1, 2.
std::int32_t TelemetrySectorFromScoring(std::int8_t sector) {
  switch (sector) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 0:
      return 2;
    default:
      return 0;
  }
}

model::Sector DriverSector(std::int8_t sector) {
  switch (sector) {
    case 1:
      return model::Sector::kSector1;
    case 2:
      return model::Sector::kSector2;
    case 0:
      return model::Sector::kSector3;
    default:
      return model::Sector::kNone;
  }
}

model::Status DriverStatus(std::int8_t finish) {
  switch (finish) {
    case 0:
      return model::Status::kRunning;
    case 1:
      return model::Status::kFinished;
    case 2:
      return model::Status::kDidNotFinish;
    case 3:
      return model::Status::kDisqualified;
    default:
      return model::Status::kNotSet;
  }
}

model::CountLap DriverCountLap(std::uint8_t flag) {
  return flag <= 2 ? static_cast<model::CountLap>(flag) : model::CountLap::kNone;
}

void ToWheel(const RF2Wheel& w, model::WheelTelemetry& out) {
  out.SuspensionDeflection = w.SuspensionDeflection;
  out.RideHeight = w.RideHeight;
  out.SuspForce = w.SuspForce;
  out.BrakeTemp = w.BrakeTemp;
  out.BrakePressure = w.BrakePressure;
  out.Rotation = w.Rotation;
  out.LateralPatchVel = w.LateralPatchVel;
  out.LongitudinalPatchVel = w.LongitudinalPatchVel;
  out.Camber = w.Camber;
  out.LateralForce = w.LateralForce;
  out.LongitudinalForce = w.LongitudinalForce;
  out.TireLoad = w.TireLoad;
  out.GripFract = w.GripFract;
  out.Pressure = w.Pressure;
  for (std::size_t k = 0; k < 3; ++k) {
    out.Temperature[k] = Celsius(w.Temperature[k]);
  }
  out.Wear = w.Wear;
  out.SurfaceType = w.SurfaceType;
  out.Flat = w.Flat;
  out.Detached = w.Detached;
  out.VerticalTireDeflection = w.VerticalTireDeflection;
  out.WheelYLocation = w.WheelYLocation;
  out.Toe = w.Toe;
  out.TireCarcassTemperature = Celsius(w.TireCarcassTemperature);
}

template <std::size_t N>
std::string CText(const std::array<char, N>& bytes) {
  return utils::CToGoString(std::span<const char>(bytes));
}

}  // namespace

std::string SourceIDFor(std::string_view pid) {
  return pid.empty() ? std::string("rf2") : "rf2:" + std::string(pid);
}

bool TickInfo::InPits(std::int32_t id) const {
  return std::binary_search(pit_ids.begin(), pit_ids.end(), id);
}

std::string TrimTrailingZeros(std::span<const char> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == '\0') {
    --n;
  }
  return std::string(bytes.data(), n);
}

void ToTelemetry(const RF2VehicleTelemetry& v, const TickInfo& tick, model::Telemetry& out) {
  out.Time = tick.time;
  out.VehicleName = TrimTrailingZeros(v.VehicleName);
  out.DriverID = static_cast<std::uint32_t>(v.ID);
  out.SourceID = tick.source_id;
  out.Position = FlipZ(v.Pos);
  out.LocalVelocity = AsIs(v.LocalVel);
  out.LocalAcceleration = AsIs(v.LocalAccel);
  out.LocalRotation = AsIs(v.LocalRot);
  out.Euler = Orientation(v.Ori);
  out.Throttle = v.FilteredThrottle;
  out.Brake = v.FilteredBrake;
  out.Steering = v.FilteredSteering;
  out.Clutch = v.FilteredClutch;
  out.UnfilteredThrottle = v.UnfilteredThrottle;
  out.UnfilteredBrake = v.UnfilteredBrake;
  out.UnfilteredSteering = v.UnfilteredSteering;
  out.UnfilteredClutch = v.UnfilteredClutch;
  out.Gear = v.Gear;
  out.EngineRPM = v.EngineRPM;
  out.EngineMaxRPM = v.EngineMaxRPM;
  out.EngineWaterTemp = v.EngineWaterTemp;
  out.EngineOilTemp = v.EngineOilTemp;
  out.ClutchRPM = v.ClutchRPM;
  out.EngineTorque = v.EngineTorque;
  out.MaxGears = v.MaxGears;
  out.FrontRideHeight = v.FrontRideHeight;
  out.RearRideHeight = v.RearRideHeight;
  out.Front3rdDeflection = v.Front3rdDeflection;
  out.Rear3rdDeflection = v.Rear3rdDeflection;
  out.FrontWingHeight = v.FrontWingHeight;
  out.FrontDownforce = v.FrontDownforce;
  out.RearDownforce = v.RearDownforce;
  out.Drag = v.Drag;
  out.Fuel = v.Fuel;
  out.FuelCapacity = v.FuelCapacity;
  out.RearBrakeBias = v.RearBrakeBias;
  out.FrontTireCompoundName = TrimTrailingZeros(v.FrontTireCompoundName);
  out.RearTireCompoundName = TrimTrailingZeros(v.RearTireCompoundName);
  out.FrontTireCompoundIndex = v.FrontTireCompoundIndex;
  out.RearTireCompoundIndex = v.RearTireCompoundIndex;
  for (std::size_t w = 0; w < 4; ++w) {
    ToWheel(v.Wheels[w], out.Wheels[w]);
  }
  out.LastImpactTime = v.LastImpactET;
  out.LastImpactMagnitude = v.LastImpactMagnitude;
  out.LastImpactPos = FlipZ(v.LastImpactPos);
  out.DentSeverity = v.DentSeverity;
  out.TurboBoostPressure = v.TurboBoostPressure;
  out.BatteryChargeFraction = v.BatteryChargeFraction;
  out.ElectricMotorTorque = v.ElectricBoostMotorTorque;
  out.ElectricMotorRPM = v.ElectricBoostMotorRPM;
  out.ElectricMotorTemp = v.ElectricBoostMotorTemperature;
  out.ElectricWaterTemp = v.ElectricBoostWaterTemperature;
  out.ElectricMotorState = v.ElectricBoostMotorState;
  out.SpeedLimiter = v.SpeedLimiter != 0;
  out.Headlights = v.Headlights != 0;
  out.Overheating = v.Overheating != 0;
  out.FrontFlapActivated = v.FrontFlapActivated != 0;
  out.RearFlapActivated = v.RearFlapActivated != 0;
  out.RearFlapLegalStatus = v.RearFlapLegalStatus;
  out.LapNumber = v.LapNumber;
  out.ElapsedTime = v.ElapsedTime;
  out.DeltaTime = v.DeltaTime;
  out.CurrentSector = TelemetrySector(v.CurrentSector);
  out.InPitLane = tick.InPits(v.ID);
  out.SessionPhase = tick.phase;
  out.MotionOnly = false;
  out.DetailProfile = tick.detected_mode == kModeDedicated ? model::TelemetryDetailProfile::kReduced
                                                           : model::TelemetryDetailProfile::kFull;
}

void AppendTelemetry(const RF2Telemetry& snapshot, const TickInfo& tick, TelemetryBatch& out) {
  const auto n = static_cast<std::size_t>(
      std::clamp<std::int32_t>(snapshot.NumVehicles, 0, static_cast<std::int32_t>(kMaxVehicles)));
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    model::Telemetry& record = out.emplace_back();
    try {
      ToTelemetry(snapshot.Vehicles[i], tick, record);
    } catch (...) {
      out.pop_back();  // only complete records leave a tick
      throw;
    }
  }
}

void ToDedicatedTelemetry(const RF2VehicleScoring& s, const TickInfo& tick, model::Telemetry& out) {
  out = model::Telemetry{};
  out.MotionOnly = true;
  out.Time = tick.time;
  out.VehicleName = TrimTrailingZeros(s.VehicleName);
  out.DriverID = static_cast<std::uint32_t>(s.ID);
  out.SourceID = tick.source_id;
  out.Position = FlipZ(s.Pos);
  out.LocalVelocity = AsIs(s.LocalVel);
  out.LocalAcceleration = AsIs(s.LocalAccel);
  out.LocalRotation = AsIs(s.LocalRot);
  out.Euler = Orientation(s.Ori);
  out.LapNumber = s.TotalLaps;
  out.ElapsedTime = s.LapStartET + s.TimeIntoLap;
  out.CurrentSector = TelemetrySectorFromScoring(s.Sector);
  out.InPitLane = tick.InPits(s.ID);
  out.SessionPhase = tick.phase;
}

model::SessionPhase PhaseFromScoring(const RF2ScoringInfo& info) {
  if (info.GamePhase == 3 || info.GamePhase == 4) return model::SessionPhase::kFormation;
  if (info.GamePhase == 6) return model::SessionPhase::kFullCourseYellow;
  if (info.YellowFlagState >= 1 && info.YellowFlagState <= 4) {
    return model::SessionPhase::kYellowProcedure;
  }
  return model::SessionPhase::kGreen;
}

Mode DetectedModeFromScoring(const RF2ScoringInfo& info) {
  return (info.GameMode | 2) == 3 ? kModeDedicated : kModeClient;
}

model::SessionType SessionTypeFromScoring(std::int32_t session) {
  switch (session) {
    case 5:
      return model::SessionType::kQualifying1;
    case 6:
      return model::SessionType::kQualifying2;
    case 7:
      return model::SessionType::kQualifying3;
    case 1:
    case 2:
    case 3:
    case 4:
      return model::SessionType::kPractice;
    default:
      return model::SessionType::kRace;
  }
}

WeatherReading ReadWeather(const RF2ScoringInfo& info, const RF2Weather* weather) {
  WeatherReading out{0, 0, info.MinPathWetness, info.MaxPathWetness};
  if (weather == nullptr) return out;
  for (double r : weather->Raining) {
    if (!(r > 0)) continue;
    if (out.MinPathWetness == 0 || r < out.MinPathWetness) out.MinPathWetness = r;
    if (r > out.MaxPathWetness) out.MaxPathWetness = r;
  }
  out.Cloudiness = weather->Cloudiness;
  out.WindMaxSpeed = weather->WindMaxSpeed;
  return out;
}

std::string SessionServerName(const RF2ScoringInfo& info, bool gameClient) {
  // A single-player session may still hold the name of the last server joined: not its own.
  if (std::string server = CText(info.ServerName); info.GameMode != 0 && !server.empty()) {
    return server;
  }
  const std::string player = CText(info.PlayerName);
  return std::string(gameClient ? "rf2:client:" : "sp:")
      .append(player.empty() ? std::string_view("local") : std::string_view(player));
}

model::Session BuildSession(const RF2Scoring& scoring, const RF2Extended& extended,
                            const RF2Weather* weather, base::WallTime time,
                            std::string_view source_id, bool gameClient) {
  const RF2ScoringInfo& info = scoring.ScoringInfo;
  const std::string player = CText(info.PlayerName);

  model::Session s;
  s.Time = time;
  s.ServerName = SessionServerName(info, gameClient);
  // IPv4-mapped IPv6; the most significant byte of the number is the first octet.
  const std::uint32_t ip = info.ServerPublicIP;
  s.ServerIP = {0,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                0xFF,
                0xFF,
                static_cast<std::uint8_t>(ip >> 24),
                static_cast<std::uint8_t>(ip >> 16),
                static_cast<std::uint8_t>(ip >> 8),
                static_cast<std::uint8_t>(ip)};
  s.ServerPort = info.ServerPort;
  s.NumPlayers = info.NumVehicles;
  s.MaxPlayers = info.MaxPlayers;
  s.SessionTime = info.CurrentET;
  s.MaxSessionTime = info.EndET > 0 ? info.EndET : 0;
  s.Type = SessionTypeFromScoring(info.Session);
  s.TrackName = CText(info.TrackName);
  s.MaxLaps = info.MaxLaps;
  s.LapDist = info.LapDist;
  s.Raining = info.Raining;
  s.AmbientTemp = info.AmbientTemp;
  s.TrackTemp = info.TrackTemp;
  s.GameType = (info.GameMode | 2) == 3 ? "rf2_dedicated" : "rf2_client";
  s.Connector = "rf2";
  s.SourceID = source_id;

  const WeatherReading w = ReadWeather(info, weather);
  model::RF2Meta meta;
  meta.GameMode = info.GameMode;
  meta.IsMultiplayer = info.GameMode != 0;
  meta.PlayerName = player;
  meta.SessionStarted = extended.SessionStarted != 0;
  meta.DMAEnabled = extended.DirectMemoryAccessEnabled != 0;
  meta.PluginVersion = CText(extended.Version);
  meta.StatusMessage = CText(extended.StatusMessage);
  meta.PitSpeedLimit = extended.CurrentPitSpeedLimit;
  meta.StartET = info.StartET;
  meta.Cloudiness = w.Cloudiness;
  meta.WindMaxSpeed = w.WindMaxSpeed;
  meta.MinPathWetness = w.MinPathWetness;
  meta.MaxPathWetness = w.MaxPathWetness;
  meta.AvgPathWetness = info.AvgPathWetness;
  s.Meta = std::make_shared<const model::SessionMeta>(std::move(meta));

  const auto n = static_cast<std::size_t>(
      std::clamp<std::int32_t>(info.NumVehicles, 0, static_cast<std::int32_t>(kMaxVehicles)));
  s.Drivers.reserve(std::max<std::size_t>(n, 16));
  for (std::size_t i = 0; i < n; ++i) {
    const RF2VehicleScoring& v = scoring.Vehicles[i];
    model::Driver& d = s.Drivers.emplace_back();
    d.ID = v.ID;
    d.Name = CText(v.DriverName);
    d.VehicleName = CText(v.VehicleName);
    d.VehicleClass = CText(v.VehicleClass);
    d.TotalLaps = v.TotalLaps;
    d.Sector = DriverSector(v.Sector);
    d.Status = DriverStatus(v.FinishStatus);
    d.BestSector1 = v.BestSector1;
    d.BestSector2 = v.BestSector2;
    d.BestLapTime = v.BestLapTime;
    d.LastSector1 = v.LastSector1;
    d.LastSector2 = v.LastSector2;
    d.LastLapTime = v.LastLapTime;
    d.CurSector1 = v.CurSector1;
    d.CurSector2 = v.CurSector2;
    d.Pits = v.NumPitstops;
    d.InPits = v.InPits != 0;
    d.Place = v.Place;
    d.TimeBehindNext = v.TimeBehindNext;
    d.LapsBehindNext = v.LapsBehindNext;
    d.TimeBehindLeader = v.TimeBehindLeader;
    d.LapsBehindLeader = v.LapsBehindLeader;
    d.TimeLapStarted = v.LapStartET;
    d.CountLap = DriverCountLap(v.CountLapFlag);
    d.Pos = FlipZ(v.Pos);
    d.LocalVel = AsIs(v.LocalVel);
    d.LocalAccel = AsIs(v.LocalAccel);
  }
  return s;
}

}  // namespace stintra::connectors::rf2
