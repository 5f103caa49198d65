/*
 * Tables of the detail fields for the conversion tests. Each row gives a wire field's name, a
 * captureless function that reaches the model value behind it, and how the field behaves in the
 * full and the server profile. The tests write distinct values through the accessors, convert the
 * sample, and look the fields up by name through protobuf reflection. Rows therefore need not
 * follow the wire order, but every name must exist on the message. PresentFields turns a message's
 * set fields into one string, which the tests compare with the expected field lists.
 */
#pragma once

// The detail fields and their change tests per profile, written out for the tests of the detail
// conversions: each row names the wire field and reaches the model value it comes from.

#include <google/protobuf/message.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "model/model.h"

namespace stintra::convert::detail_fields {

// How a field takes part in one profile.
struct Test {
  // Only Beyond gives a tolerance; the other kinds leave it at 0. kNotInProfile marks a field the
  // profile does not set.
  enum Kind { kBeyond, kExact, kSnapshotOnly, kNotInProfile };
  Kind kind;
  double tolerance = 0;
};

constexpr Test Beyond(double t) {
  return {Test::kBeyond, t};
}
constexpr Test kExact{Test::kExact};
constexpr Test kSnapshotOnly{Test::kSnapshotOnly};
// The tests compare only kind against kAbsent.kind, since Test has no equality operator.
constexpr Test kAbsent{Test::kNotInProfile};

// A floating-point field of the DetailFrame.
struct NumberField {
  const char* name;
  // Returns a reference, so one accessor both writes a value into a sample and names where the
  // value comes from. The captureless lambdas in the tables convert to this function pointer type.
  double& (*value)(model::Telemetry&);
  Test full;
  Test server;

  // Lets gtest print a row by its name when the row is a test parameter.
  friend void PrintTo(const NumberField& f, std::ostream* os) { *os << f.name; }
};

// A floating-point field of a WheelDetail.
struct WheelNumberField {
  const char* name;
  double& (*value)(model::WheelTelemetry&);
  Test full;
  Test server;

  friend void PrintTo(const WheelNumberField& f, std::ostream* os) { *os << f.name; }
};

// A code, count, flag or text field of the DetailFrame or of a WheelDetail ("differs").
struct DiscreteField {
  const char* name;
  void (*set)(model::Telemetry&, int v);  // writes a value derived from v (0 or 1 for flags)
  bool in_server;
  bool wheel;  // a field of wheel 2

  friend void PrintTo(const DiscreteField& f, std::ostream* os) { *os << f.name; }
};

using T = model::Telemetry;
using W = model::WheelTelemetry;

// The server column must agree with kServerFrameFields in the snapshot test. A row marked kAbsent
// there is a field the server frame leaves out, and any other kind is a field it sets.
inline const NumberField kNumberFields[] = {
    {"engine_max_rpm", [](T& t) -> double& { return t.EngineMaxRPM; }, Beyond(50), Beyond(50)},
    {"engine_water_temp", [](T& t) -> double& { return t.EngineWaterTemp; }, Beyond(0.5), kAbsent},
    {"engine_oil_temp", [](T& t) -> double& { return t.EngineOilTemp; }, Beyond(0.5), kAbsent},
    {"clutch_rpm", [](T& t) -> double& { return t.ClutchRPM; }, Beyond(50), Beyond(50)},
    {"engine_torque", [](T& t) -> double& { return t.EngineTorque; }, Beyond(1), Beyond(1)},
    {"front_ride_height", [](T& t) -> double& { return t.FrontRideHeight; }, Beyond(0.001),
     kAbsent},
    {"rear_ride_height", [](T& t) -> double& { return t.RearRideHeight; }, Beyond(0.001), kAbsent},
    {"front_3rd_deflection", [](T& t) -> double& { return t.Front3rdDeflection; }, Beyond(0.001),
     kAbsent},
    {"rear_3rd_deflection", [](T& t) -> double& { return t.Rear3rdDeflection; }, Beyond(0.001),
     kAbsent},
    {"front_wing_height", [](T& t) -> double& { return t.FrontWingHeight; }, Beyond(0.001),
     kAbsent},
    {"front_downforce", [](T& t) -> double& { return t.FrontDownforce; }, Beyond(1), kAbsent},
    {"rear_downforce", [](T& t) -> double& { return t.RearDownforce; }, Beyond(1), kAbsent},
    {"drag", [](T& t) -> double& { return t.Drag; }, Beyond(1), kAbsent},
    {"fuel", [](T& t) -> double& { return t.Fuel; }, Beyond(0.01), Beyond(0.01)},
    {"fuel_capacity", [](T& t) -> double& { return t.FuelCapacity; }, Beyond(0.01), Beyond(0.01)},
    {"rear_brake_bias", [](T& t) -> double& { return t.RearBrakeBias; }, Beyond(0.001),
     Beyond(0.001)},
    {"last_impact_time", [](T& t) -> double& { return t.LastImpactTime; }, kExact, kAbsent},
    {"last_impact_magnitude", [](T& t) -> double& { return t.LastImpactMagnitude; }, kExact,
     kAbsent},
    {"turbo_boost_pressure", [](T& t) -> double& { return t.TurboBoostPressure; }, Beyond(0.1),
     Beyond(0.1)},
    {"battery_charge_fraction", [](T& t) -> double& { return t.BatteryChargeFraction; },
     Beyond(0.001), Beyond(0.001)},
    {"electric_motor_torque", [](T& t) -> double& { return t.ElectricMotorTorque; }, Beyond(1),
     kAbsent},
    {"electric_motor_rpm", [](T& t) -> double& { return t.ElectricMotorRPM; }, Beyond(50), kAbsent},
    {"electric_motor_temp", [](T& t) -> double& { return t.ElectricMotorTemp; }, Beyond(0.5),
     kAbsent},
    {"electric_water_temp", [](T& t) -> double& { return t.ElectricWaterTemp; }, Beyond(0.5),
     kAbsent},
};

// Each accessor takes a single wheel; the snapshot test applies them to wheel 2 only. rotation and
// vertical_deflection are kSnapshotOnly in the full profile yet carry a tolerance in the server
// one.
inline const WheelNumberField kWheelNumberFields[] = {
    {"suspension_deflection", [](W& w) -> double& { return w.SuspensionDeflection; },
     Beyond(0.0005), Beyond(0.0005)},
    {"ride_height", [](W& w) -> double& { return w.RideHeight; }, Beyond(0.0005), Beyond(0.0005)},
    {"suspension_force", [](W& w) -> double& { return w.SuspForce; }, Beyond(1), Beyond(1)},
    {"brake_temp", [](W& w) -> double& { return w.BrakeTemp; }, Beyond(0.5), Beyond(0.5)},
    {"brake_pressure", [](W& w) -> double& { return w.BrakePressure; }, Beyond(0.05), Beyond(0.05)},
    {"rotation", [](W& w) -> double& { return w.Rotation; }, kSnapshotOnly, Beyond(0.1)},
    {"lateral_patch_vel", [](W& w) -> double& { return w.LateralPatchVel; }, kSnapshotOnly,
     kAbsent},
    {"longitudinal_patch_vel", [](W& w) -> double& { return w.LongitudinalPatchVel; },
     kSnapshotOnly, kAbsent},
    {"camber", [](W& w) -> double& { return w.Camber; }, Beyond(0.0005), kAbsent},
    {"lateral_force", [](W& w) -> double& { return w.LateralForce; }, kSnapshotOnly, kAbsent},
    {"longitudinal_force", [](W& w) -> double& { return w.LongitudinalForce; }, kSnapshotOnly,
     kAbsent},
    {"tire_load", [](W& w) -> double& { return w.TireLoad; }, kSnapshotOnly, kAbsent},
    {"grip_fraction", [](W& w) -> double& { return w.GripFract; }, Beyond(0.005), kAbsent},
    {"pressure", [](W& w) -> double& { return w.Pressure; }, Beyond(0.1), kAbsent},
    {"wear", [](W& w) -> double& { return w.Wear; }, Beyond(0.001), Beyond(0.001)},
    {"vertical_deflection", [](W& w) -> double& { return w.VerticalTireDeflection; }, kSnapshotOnly,
     Beyond(0.0005)},
    {"toe", [](W& w) -> double& { return w.Toe; }, kSnapshotOnly, kAbsent},
    {"carcass_temperature", [](W& w) -> double& { return w.TireCarcassTemperature; }, Beyond(0.5),
     kAbsent},
};

// Setters derive the stored value from v. Counts and indices cast it, compound names store its
// decimal text, booleans store v != 0, and byte-sized fields keep only its low byte, so a v above
// 255 wraps. in_server must agree with the server lists of the snapshot test.
inline const DiscreteField kDiscreteFields[] = {
    {"max_gears", [](T& t, int v) { t.MaxGears = static_cast<std::uint32_t>(v); }, true, false},
    {"front_tire_compound", [](T& t, int v) { t.FrontTireCompoundName = std::to_string(v); }, true,
     false},
    {"rear_tire_compound", [](T& t, int v) { t.RearTireCompoundName = std::to_string(v); }, true,
     false},
    {"front_tire_compound_index",
     [](T& t, int v) { t.FrontTireCompoundIndex = static_cast<std::uint32_t>(v); }, true, false},
    {"rear_tire_compound_index",
     [](T& t, int v) { t.RearTireCompoundIndex = static_cast<std::uint32_t>(v); }, true, false},
    {"electric_motor_state",
     [](T& t, int v) { t.ElectricMotorState = static_cast<std::uint8_t>(v); }, false, false},
    {"speed_limiter", [](T& t, int v) { t.SpeedLimiter = v != 0; }, true, false},
    {"headlights", [](T& t, int v) { t.Headlights = v != 0; }, false, false},
    {"overheating", [](T& t, int v) { t.Overheating = v != 0; }, false, false},
    {"front_flap_activated", [](T& t, int v) { t.FrontFlapActivated = v != 0; }, false, false},
    {"rear_flap_activated", [](T& t, int v) { t.RearFlapActivated = v != 0; }, true, false},
    {"rear_flap_legal_status",
     [](T& t, int v) { t.RearFlapLegalStatus = static_cast<std::uint8_t>(v); }, true, false},
    {"surface_type", [](T& t, int v) { t.Wheels[2].SurfaceType = static_cast<std::uint8_t>(v); },
     true, true},
    {"flat", [](T& t, int v) { t.Wheels[2].Flat = static_cast<std::uint8_t>(v); }, false, true},
    {"detached", [](T& t, int v) { t.Wheels[2].Detached = static_cast<std::uint8_t>(v); }, false,
     true},
};

// The fields of a frame that are present, by name (wheel_index excluded).
inline std::string PresentFields(const google::protobuf::Message& m) {
  // ListFields reports only fields that are set, and repeated ones only when non-empty, ordered by
  // field number. The result is therefore deterministic, and an empty repeated field such as
  // dent_severity drops out.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::string out;
  for (const auto* f : fields) {
    // Skipped so the same expected list serves every wheel, whatever its index.
    if (f->name() == "wheel_index") continue;
    if (!out.empty()) out += " ";
    out += f->name();
  }
  // An empty string when no field is set.
  return out;
}

}  // namespace stintra::convert::detail_fields
