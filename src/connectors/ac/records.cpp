#include "connectors/ac/records.h"

#include <algorithm>
#include <memory>
#include <string>

namespace stintra::connectors::ac {
namespace {

model::Vector Widen(const std::array<float, 3>& v) {
  return {v[0], v[1], v[2]};
}

double Seconds(std::int32_t ms) {
  return ms > 0 ? ms / 1000.0 : 0;
}

}  // namespace

void ToTelemetry(const ACPhysics& p, const ACGraphics& g, const StaticForTelemetry& s,
                 base::WallTime time, model::Telemetry& out) {
  out.Time = time;
  out.SourceID = kSourceID;
  out.VehicleName = s.CarModel;
  out.DriverID = 0;
  out.Position = Widen(g.CarCoordinates);
  out.LocalVelocity = Widen(p.LocalVelocity);
  out.LocalAcceleration = Widen(p.AccG);
  out.LocalRotation = Widen(p.LocalAngularVel);
  out.Euler = {p.Heading, p.Pitch, p.Roll};
  out.Throttle = out.UnfilteredThrottle = p.Gas;
  out.Brake = out.UnfilteredBrake = p.Brake;
  out.Steering = out.UnfilteredSteering = p.SteerAngle;
  out.Clutch = out.UnfilteredClutch = p.Clutch;
  out.Gear = p.Gear;  // the page's numbering: 0 reverse, 1 neutral, 2 first
  out.EngineRPM = p.RPMs;
  out.EngineMaxRPM = s.MaxRpm;
  out.Fuel = p.Fuel;
  out.FuelCapacity = s.MaxFuel;
  // The page gives the front share; 0 means not reported.
  out.RearBrakeBias = p.BrakeBias > 0 ? 1.0 - p.BrakeBias : 0.0;
  out.TurboBoostPressure = p.TurboBoost;
  out.BatteryChargeFraction = p.KersCharge;
  out.SpeedLimiter = p.PitLimiterOn != 0;
  out.LapNumber = g.CompletedLaps;
  out.ElapsedTime = Seconds(g.ICurrentTime);
  // Wraps like the 32-bit sum it is rather than overflowing on a nonsense index.
  out.CurrentSector =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(g.CurrentSectorIndex) + 1U);
  out.InPitLane = g.IsInPitLane != 0 || g.IsInPit != 0;
  for (std::size_t w = 0; w < 4; ++w) {
    model::WheelTelemetry& wheel = out.Wheels[w];
    wheel.SuspensionDeflection = p.SuspensionTravel[w];
    wheel.BrakeTemp = p.BrakeTemp[w];
    wheel.Rotation = p.WheelAngularSpeed[w];
    wheel.Camber = p.CamberRAD[w];
    // The page's wheel load is the vertical load on the tyre.
    wheel.TireLoad = p.WheelLoad[w];
    // The page reports the tread left in percent (100 = new); the model wants fractions.
    const double tread = p.TyreWear[w] / 100.0;
    wheel.GripFract = tread;
    wheel.Wear = 1.0 - tread;
    wheel.Pressure = p.WheelsPressure[w];
    wheel.Temperature = {p.TyreTempI[w], p.TyreCoreTemperature[w], p.TyreTempO[w]};
  }
}

std::string ServerName(Mode mode, std::string_view player) {
  const std::string_view prefix = mode == kModeOffline ? "ac:sp:" : "ac:client:";
  return std::string(prefix).append(player.empty() ? std::string_view("local") : player);
}

model::Session BuildSession(Mode mode, const ACStatic& s, const ACGraphics& g,
                            const ACPhysics& physics, base::WallTime time) {
  model::ACMeta meta;
  meta.PlayerName = s.PlayerName;
  meta.PlayerSurname = s.PlayerSurname;
  meta.PlayerNick = s.PlayerNick;
  meta.CarModel = s.CarModel;
  meta.CarSkin = s.CarSkin;
  meta.ACVersion = s.ACVersion;
  meta.SMVersion = s.SMVersion;
  meta.IsTimedRace = s.IsTimedRace != 0;
  meta.HasExtraLap = s.HasExtraLap != 0;
  meta.PitWindowStart = s.PitWindowStart;
  meta.PitWindowEnd = s.PitWindowEnd;

  model::Driver d;
  d.Name = s.PlayerName;
  d.VehicleName = s.CarModel;
  d.TotalLaps = std::max(g.CompletedLaps, 0);
  d.BestLapTime = Seconds(g.IBestTime);
  d.LastLapTime = Seconds(g.ILastTime);
  d.Place = static_cast<std::uint8_t>(std::clamp(g.Position, 0, 255));
  d.InPits = g.IsInPit != 0 || g.IsInPitLane != 0;
  d.Sector = g.CurrentSectorIndex == 0   ? model::Sector::kSector1
             : g.CurrentSectorIndex == 1 ? model::Sector::kSector2
                                         : model::Sector::kSector3;
  d.Status = model::Status::kRunning;
  d.CountLap = model::CountLap::kLapAndTime;

  model::Session out;
  out.Time = time;
  out.SourceID = kSourceID;
  out.Connector = "ac";
  out.GameType = mode == kModeOffline ? "ac_offline" : "ac_client";
  out.ServerName = ServerName(mode, s.PlayerName);
  out.NumPlayers = 1;
  out.Type = g.Session == 1   ? model::SessionType::kQualifying1
             : g.Session == 2 ? model::SessionType::kRace
                              : model::SessionType::kPractice;
  out.TrackName = s.Track;
  out.TrackLayoutName = s.TrackConfiguration;
  out.MaxLaps = g.NumberOfLaps;
  out.LapDist = s.TrackSplineLength;
  out.SessionTime = g.SessionTimeLeft / 1000.0;
  out.AmbientTemp = physics.AirTemp;
  out.TrackTemp = physics.RoadTemp;
  out.Meta = std::make_shared<const model::SessionMeta>(std::move(meta));
  out.Drivers.push_back(std::move(d));
  return out;
}

}  // namespace stintra::connectors::ac
