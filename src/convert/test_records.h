#pragma once

// Model records for the tests of this module: every field holds a value of its own, so a field
// copied into the wrong place shows.

#include <chrono>

#include "base/time.h"
#include "model/model.h"

namespace stintra::convert::testing_records {

// 2024-03-01T18:05:09.123456789Z
inline base::WallTime SampleTime() {
  return base::WallTime(std::chrono::seconds(1'709'316'309) +
                        std::chrono::nanoseconds(123'456'789));
}

inline model::WheelTelemetry DistinctWheel(int wheel) {
  const double b = 100.0 * (wheel + 1);
  model::WheelTelemetry w;
  w.SuspensionDeflection = b + 0.01;
  w.RideHeight = b + 0.02;
  w.SuspForce = b + 3;
  w.BrakeTemp = b + 4;
  w.BrakePressure = b + 5;
  w.Rotation = b + 6;
  w.LateralPatchVel = b + 7;
  w.LongitudinalPatchVel = b + 8;
  w.Camber = b + 0.09;
  w.LateralForce = b + 10;
  w.LongitudinalForce = b + 11;
  w.TireLoad = b + 12;
  w.GripFract = b + 0.13;
  w.Pressure = b + 14;
  w.Temperature = {b + 15, b + 16, b + 17};
  w.Wear = b + 0.18;
  w.SurfaceType = static_cast<model::SurfaceType>(wheel + 1);
  w.Flat = 1;
  w.Detached = 0;
  w.VerticalTireDeflection = b + 0.22;
  w.WheelYLocation = b + 0.23;
  w.Toe = b + 0.24;
  w.TireCarcassTemperature = b + 25;
  return w;
}

inline model::Telemetry DistinctTelemetry() {
  model::Telemetry t;
  t.Time = SampleTime();
  t.VehicleName = "Oreca 07";
  t.DriverID = 42;
  t.SourceID = "rf2:1234";
  t.Position = {1, 2, 3};
  t.LocalVelocity = {4, 5, 6};
  t.LocalAcceleration = {7, 8, 9};
  t.LocalRotation = {10, 11, 12};
  t.Euler = {.Yaw = 0.1, .Pitch = 0.2, .Roll = 0.3};
  t.Throttle = 0.91;
  t.Brake = 0.12;
  t.Steering = -0.13;
  t.Clutch = 0.14;
  t.Gear = 4;
  t.UnfilteredThrottle = 0.95;
  t.UnfilteredBrake = 0.16;
  t.UnfilteredSteering = -0.17;
  t.UnfilteredClutch = 0.18;
  t.EngineRPM = 7123;
  t.EngineMaxRPM = 9000;
  t.EngineWaterTemp = 88;
  t.EngineOilTemp = 101;
  t.ClutchRPM = 7100;
  t.EngineTorque = 450;
  t.MaxGears = 6;
  t.FrontRideHeight = 0.045;
  t.RearRideHeight = 0.065;
  t.Front3rdDeflection = 0.011;
  t.Rear3rdDeflection = 0.012;
  t.FrontWingHeight = 0.08;
  t.FrontDownforce = 3100;
  t.RearDownforce = 4200;
  t.Drag = 1500;
  t.Fuel = 45.5;
  t.FuelCapacity = 75;
  t.RearBrakeBias = 0.44;
  t.FrontTireCompoundName = "Medium";
  t.RearTireCompoundName = "Hard";
  t.FrontTireCompoundIndex = 1;
  t.RearTireCompoundIndex = 2;
  for (int i = 0; i < 4; ++i)
    t.Wheels[static_cast<std::size_t>(i)] = DistinctWheel(i);
  t.LastImpactTime = 612.5;
  t.LastImpactMagnitude = 1800;
  t.LastImpactPos = {0.5, 0.25, -1};
  t.DentSeverity = {0, 1, 0, 2, 0, 0, 0, 0};
  t.TurboBoostPressure = 1.8;
  t.BatteryChargeFraction = 0.66;
  t.ElectricMotorTorque = 210;
  t.ElectricMotorRPM = 12000;
  t.ElectricMotorTemp = 70;
  t.ElectricWaterTemp = 55;
  t.ElectricMotorState = 2;
  t.SpeedLimiter = true;
  t.Headlights = true;
  t.Overheating = true;
  t.FrontFlapActivated = true;
  t.RearFlapActivated = true;
  t.RearFlapLegalStatus = 2;
  t.LapNumber = 12;
  t.ElapsedTime = 1234.5;
  t.DeltaTime = -0.35;
  t.CurrentSector = 2;
  t.InPitLane = true;
  t.SessionPhase = model::SessionPhase::kFullCourseYellow;
  return t;
}

inline model::Driver DistinctDriver(int id) {
  model::Driver d;
  d.ID = id;
  d.Name = "Driver " + std::to_string(id);
  d.VehicleName = "Porsche 963";
  d.VehicleClass = "Hypercar";
  d.CarNumber = 6;
  d.TotalLaps = 17;
  d.Sector = model::Sector::kSector2;
  d.Status = model::Status::kRunning;
  d.StatusReason = "running";
  d.BestSector1 = 31.1;
  d.BestSector2 = 62.2;
  d.BestLapTime = 93.3;
  d.LastSector1 = 31.4;
  d.LastSector2 = 62.5;
  d.LastLapTime = 93.6;
  d.CurSector1 = 31.7;
  d.CurSector2 = 62.8;
  d.Pits = 2;
  d.InPits = true;
  d.Place = 3;
  d.StartPosition = 7;
  d.TimeBehindNext = 1.25;
  d.LapsBehindNext = 1;
  d.TimeBehindLeader = 14.5;
  d.LapsBehindLeader = 2;
  d.TimeLapStarted = 1500.75;
  d.CountLap = model::CountLap::kLapAndTime;
  d.Pos = {10, 20, 30};
  d.LocalVel = {40, 50, 60};
  d.LocalAccel = {70, 80, 90};
  return d;
}

}  // namespace stintra::convert::testing_records
