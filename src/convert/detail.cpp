/*
 * Builds detail frames from telemetry samples by running tables of per-field rules: a profile
 * pairs a frame rule table with a wheel rule table, and Snapshot or Delta loops over the frame
 * rules, then over every wheel with the wheel rules. ProfileOf picks the kRF2Server tables when
 * the sample's DetailProfile is kReduced and kFull otherwise; the ForProfile entry points use it,
 * while the plain ones always use kFull. Every path clears the output and writes the current
 * sample's time before any rule runs, so a reused message keeps nothing of an earlier call. The
 * value forms and internal helpers wrap the same code around a fresh message.
 */
#include "convert/detail.h"

#include <algorithm>

#include "convert/detail_rules.h"

namespace stintra::convert {
namespace {

using internal::DetailProfile;
using internal::FieldRule;
using internal::kBeyond;
using internal::kDiffers;
using internal::kSnapshotOnly;
using internal::kTextDiffers;
using internal::kVectorBeyond;

using T = model::Telemetry;
using W = model::WheelTelemetry;
using DF = ingestv1::DetailFrame;
using WD = ingestv1::WheelDetail;
using FrameRule = FieldRule<T, DF>;
using WheelRule = FieldRule<W, WD>;

// All eight dent values: in a snapshot only when one of them is non-zero, in a delta when any of
// them changed.
struct Dents {
  // Appends every entry in order and never clears the repeated field, so it relies on Snapshot or
  // Delta having cleared the frame first.
  static void Put(const T& cur, DF& out) {
    for (std::uint8_t d : cur.DentSeverity)
      out.add_dent_severity(d);
  }
  static void Snapshot(const T& cur, DF& out) {
    // Unlike the scalar rules, whose snapshot always sets the field, an all-zero dent array is
    // left out, so a snapshot with no dent_severity entries means no damage.
    if (std::ranges::any_of(cur.DentSeverity, [](std::uint8_t d) { return d != 0; })) {
      Put(cur, out);
    }
  }
  static bool Delta(const T& prev, const T& cur, DF& out) {
    // The whole array is compared, so a repair back to all zeros still differs from prev and the
    // eight zeros are sent.
    if (cur.DentSeverity == prev.DentSeverity) return false;
    Put(cur, out);
    return true;
  }
};

// All three surface temperatures when any of them differs (exact: a NaN is always a change).
struct TyreTemperatures {
  static void Put(const W& cur, WD& out) {
    for (double t : cur.Temperature)
      out.add_temperature(t);
  }
  static bool Delta(const W& prev, const W& cur, WD& out) {
    // Element-wise double ==, so a NaN in either array makes them unequal and all three values go
    // into every delta while it lasts.
    if (cur.Temperature == prev.Temperature) return false;
    Put(cur, out);
    return true;
  }
};

// The dent rule uses Dents::Snapshot, which makes its snapshot conditional; the tyre rule uses Put
// directly, so temperatures are in every wheel snapshot.
constexpr FrameRule kDents{&Dents::Snapshot, &Dents::Delta};
constexpr WheelRule kTyreTemperatures{&TyreTemperatures::Put, &TyreTemperatures::Delta};

// Each entry pairs a model member with its setter and change test. Tolerances are in the model's
// units, and a change of exactly the tolerance is dropped; only a strictly larger one is sent.
// kDiffers on a double such as LastImpactMagnitude is exact, so a NaN there is sent in every
// delta.
constexpr FrameRule kFullFields[] = {
    kVectorBeyond<&T::LocalAcceleration, &DF::mutable_local_acceleration, 0.1>,
    kBeyond<&T::EngineMaxRPM, &DF::set_engine_max_rpm, 50.0>,
    kBeyond<&T::EngineWaterTemp, &DF::set_engine_water_temp, 0.5>,
    kBeyond<&T::EngineOilTemp, &DF::set_engine_oil_temp, 0.5>,
    kBeyond<&T::ClutchRPM, &DF::set_clutch_rpm, 50.0>,
    kBeyond<&T::EngineTorque, &DF::set_engine_torque, 1.0>,
    kDiffers<&T::MaxGears, &DF::set_max_gears>,
    kBeyond<&T::FrontRideHeight, &DF::set_front_ride_height, 0.001>,
    kBeyond<&T::RearRideHeight, &DF::set_rear_ride_height, 0.001>,
    kBeyond<&T::Front3rdDeflection, &DF::set_front_3rd_deflection, 0.001>,
    kBeyond<&T::Rear3rdDeflection, &DF::set_rear_3rd_deflection, 0.001>,
    kBeyond<&T::FrontWingHeight, &DF::set_front_wing_height, 0.001>,
    kBeyond<&T::FrontDownforce, &DF::set_front_downforce, 1.0>,
    kBeyond<&T::RearDownforce, &DF::set_rear_downforce, 1.0>,
    kBeyond<&T::Drag, &DF::set_drag, 1.0>,
    kBeyond<&T::Fuel, &DF::set_fuel, 0.01>,
    kBeyond<&T::FuelCapacity, &DF::set_fuel_capacity, 0.01>,
    kBeyond<&T::RearBrakeBias, &DF::set_rear_brake_bias, 0.001>,
    kTextDiffers<&T::FrontTireCompoundName, &DF::mutable_front_tire_compound>,
    kTextDiffers<&T::RearTireCompoundName, &DF::mutable_rear_tire_compound>,
    kDiffers<&T::FrontTireCompoundIndex, &DF::set_front_tire_compound_index>,
    kDiffers<&T::RearTireCompoundIndex, &DF::set_rear_tire_compound_index>,
    kDiffers<&T::LastImpactTime, &DF::set_last_impact_time>,
    kDiffers<&T::LastImpactMagnitude, &DF::set_last_impact_magnitude>,
    kVectorBeyond<&T::LastImpactPos, &DF::mutable_last_impact_position, 0.01>,
    kDents,
    kBeyond<&T::TurboBoostPressure, &DF::set_turbo_boost_pressure, 0.1>,
    kBeyond<&T::BatteryChargeFraction, &DF::set_battery_charge_fraction, 0.001>,
    kBeyond<&T::ElectricMotorTorque, &DF::set_electric_motor_torque, 1.0>,
    kBeyond<&T::ElectricMotorRPM, &DF::set_electric_motor_rpm, 50.0>,
    kBeyond<&T::ElectricMotorTemp, &DF::set_electric_motor_temp, 0.5>,
    kBeyond<&T::ElectricWaterTemp, &DF::set_electric_water_temp, 0.5>,
    kDiffers<&T::ElectricMotorState, &DF::set_electric_motor_state>,
    kDiffers<&T::SpeedLimiter, &DF::set_speed_limiter>,
    kDiffers<&T::Headlights, &DF::set_headlights>,
    kDiffers<&T::Overheating, &DF::set_overheating>,
    kDiffers<&T::FrontFlapActivated, &DF::set_front_flap_activated>,
    kDiffers<&T::RearFlapActivated, &DF::set_rear_flap_activated>,
    kDiffers<&T::RearFlapLegalStatus, &DF::set_rear_flap_legal_status>,
};

// Rotation, patch velocities, forces, load, vertical deflection and toe reach the receiver only
// through snapshots.
constexpr WheelRule kFullWheelFields[] = {
    kBeyond<&W::SuspensionDeflection, &WD::set_suspension_deflection, 0.0005>,
    kBeyond<&W::RideHeight, &WD::set_ride_height, 0.0005>,
    kBeyond<&W::SuspForce, &WD::set_suspension_force, 1.0>,
    kBeyond<&W::BrakeTemp, &WD::set_brake_temp, 0.5>,
    kBeyond<&W::BrakePressure, &WD::set_brake_pressure, 0.05>,
    kSnapshotOnly<&W::Rotation, &WD::set_rotation>,
    kSnapshotOnly<&W::LateralPatchVel, &WD::set_lateral_patch_vel>,
    kSnapshotOnly<&W::LongitudinalPatchVel, &WD::set_longitudinal_patch_vel>,
    kBeyond<&W::Camber, &WD::set_camber, 0.0005>,
    kSnapshotOnly<&W::LateralForce, &WD::set_lateral_force>,
    kSnapshotOnly<&W::LongitudinalForce, &WD::set_longitudinal_force>,
    kSnapshotOnly<&W::TireLoad, &WD::set_tire_load>,
    kBeyond<&W::GripFract, &WD::set_grip_fraction, 0.005>,
    kBeyond<&W::Pressure, &WD::set_pressure, 0.1>,
    kTyreTemperatures,
    kBeyond<&W::Wear, &WD::set_wear, 0.001>,
    kDiffers<&W::SurfaceType, &WD::set_surface_type>,
    kDiffers<&W::Flat, &WD::set_flat>,
    kDiffers<&W::Detached, &WD::set_detached>,
    kSnapshotOnly<&W::VerticalTireDeflection, &WD::set_vertical_deflection>,
    kSnapshotOnly<&W::Toe, &WD::set_toe>,
    kBeyond<&W::TireCarcassTemperature, &WD::set_carcass_temperature, 0.5>,
};

// What an rFactor 2 dedicated-server source fills.
constexpr FrameRule kRF2ServerFields[] = {
    kVectorBeyond<&T::LocalAcceleration, &DF::mutable_local_acceleration, 0.1>,
    kBeyond<&T::EngineMaxRPM, &DF::set_engine_max_rpm, 50.0>,
    kBeyond<&T::ClutchRPM, &DF::set_clutch_rpm, 50.0>,
    kBeyond<&T::EngineTorque, &DF::set_engine_torque, 1.0>,
    kDiffers<&T::MaxGears, &DF::set_max_gears>,
    kBeyond<&T::Fuel, &DF::set_fuel, 0.01>,
    kBeyond<&T::FuelCapacity, &DF::set_fuel_capacity, 0.01>,
    kBeyond<&T::RearBrakeBias, &DF::set_rear_brake_bias, 0.001>,
    kTextDiffers<&T::FrontTireCompoundName, &DF::mutable_front_tire_compound>,
    kTextDiffers<&T::RearTireCompoundName, &DF::mutable_rear_tire_compound>,
    kDiffers<&T::FrontTireCompoundIndex, &DF::set_front_tire_compound_index>,
    kDiffers<&T::RearTireCompoundIndex, &DF::set_rear_tire_compound_index>,
    kBeyond<&T::TurboBoostPressure, &DF::set_turbo_boost_pressure, 0.1>,
    kBeyond<&T::BatteryChargeFraction, &DF::set_battery_charge_fraction, 0.001>,
    kDiffers<&T::SpeedLimiter, &DF::set_speed_limiter>,
    kDiffers<&T::RearFlapActivated, &DF::set_rear_flap_activated>,
    kDiffers<&T::RearFlapLegalStatus, &DF::set_rear_flap_legal_status>,
};

// Here Rotation and VerticalTireDeflection take a tolerance test instead of being snapshot-only,
// so a Rotation move of more than 0.1 reaches reduced deltas but never full ones.
constexpr WheelRule kRF2ServerWheelFields[] = {
    kBeyond<&W::SuspensionDeflection, &WD::set_suspension_deflection, 0.0005>,
    kBeyond<&W::RideHeight, &WD::set_ride_height, 0.0005>,
    kBeyond<&W::SuspForce, &WD::set_suspension_force, 1.0>,
    kBeyond<&W::BrakeTemp, &WD::set_brake_temp, 0.5>,
    kBeyond<&W::BrakePressure, &WD::set_brake_pressure, 0.05>,
    kBeyond<&W::Rotation, &WD::set_rotation, 0.1>,
    kBeyond<&W::Wear, &WD::set_wear, 0.001>,
    kDiffers<&W::SurfaceType, &WD::set_surface_type>,
    kBeyond<&W::VerticalTireDeflection, &WD::set_vertical_deflection, 0.0005>,
};

// Profiles hold spans over these static tables, so they stay valid for the whole program; the
// table lengths decide how many rules each loop runs.
constexpr DetailProfile kFull{kFullFields, kFullWheelFields};
constexpr DetailProfile kRF2Server{kRF2ServerFields, kRF2ServerWheelFields};

// Any value other than kReduced selects the full profile.
const DetailProfile& ProfileOf(const T& t) {
  return t.DetailProfile == model::TelemetryDetailProfile::kReduced ? kRF2Server : kFull;
}

// The index is written before the rules, so every wheel entry carries its position in t.Wheels.
void WheelSnapshot(std::span<const WheelRule> rules, std::uint32_t index, const W& w, WD* out) {
  out->set_wheel_index(index);
  for (const WheelRule& rule : rules)
    rule.snapshot(w, *out);
}

// True when at least one field besides the index was set.
bool WheelDelta(std::span<const WheelRule> rules, std::uint32_t index, const W& prev, const W& cur,
                WD* out) {
  // The index is always set, so the entry is never empty by itself; `changed` is what tells the
  // caller whether it is worth keeping.
  out->set_wheel_index(index);
  bool changed = false;
  for (const WheelRule& rule : rules)
    changed = rule.delta(prev, cur, *out) || changed;
  return changed;
}

void Snapshot(const DetailProfile& profile, const T& t, DF* out) {
  // Clearing first drops every field, wheel entry and dent a reused or arena message held; the
  // rules only set or append and would otherwise mix old and new values.
  out->Clear();
  SetTimestamp(t.Time, out->mutable_time());
  for (const FrameRule& rule : profile.fields)
    rule.snapshot(t, *out);
  auto* wheels = out->mutable_wheels();
  // The count is known up front, so the repeated field is sized once instead of growing wheel by
  // wheel.
  wheels->Reserve(static_cast<int>(t.Wheels.size()));
  // Wheel i becomes wheel_index i, and entries appear in wheel order.
  for (std::uint32_t i = 0; i < t.Wheels.size(); ++i) {
    WheelSnapshot(profile.wheel_fields, i, t.Wheels[i], wheels->Add());
  }
}

void Delta(const DetailProfile& profile, const T& prev, const T& cur, DF* out) {
  out->Clear();
  SetTimestamp(cur.Time, out->mutable_time());
  // The results of the frame rules are not needed: the frame always exists, and DetailFrameEmpty
  // decides afterwards whether anything besides time was set.
  for (const FrameRule& rule : profile.fields)
    rule.delta(prev, cur, *out);
  auto* wheels = out->mutable_wheels();
  for (std::uint32_t i = 0; i < cur.Wheels.size(); ++i) {
    // Each wheel entry is added first and removed again when no rule fired, so unchanged wheels
    // leave nothing behind and changed ones stay in index order; changes on wheels 3 and 1 give
    // entries for 1, then 3.
    if (!WheelDelta(profile.wheel_fields, i, prev.Wheels[i], cur.Wheels[i], wheels->Add())) {
      wheels->RemoveLast();
    }
  }
}

// nullopt when no rule fired; otherwise the entry with its index and changed fields.
std::optional<WD> WheelDeltaValue(std::span<const WheelRule> rules, std::uint32_t index,
                                  const W& prev, const W& cur) {
  WD out;
  if (!WheelDelta(rules, index, prev, cur, &out)) return std::nullopt;
  return out;
}

}  // namespace

// The profile comes from the sample's own DetailProfile.
void ToIngestDetailSnapshotForProfile(const T& t, DF* out) {
  Snapshot(ProfileOf(t), t, out);
}
DF ToIngestDetailSnapshotForProfile(const T& t) {
  DF out;
  Snapshot(ProfileOf(t), t, &out);
  return out;
}

// Ignores the sample's DetailProfile and always uses every full-profile rule.
void ToIngestDetailSnapshot(const T& t, DF* out) {
  Snapshot(kFull, t, out);
}
DF ToIngestDetailSnapshot(const T& t) {
  DF out;
  Snapshot(kFull, t, &out);
  return out;
}

// The profile is taken from cur, not prev, so a sample that switches profile is compared with the
// new sample's tables.
void ComputeDetailDeltaForProfile(const T& prev, const T& cur, DF* out) {
  Delta(ProfileOf(cur), prev, cur, out);
}
DF ComputeDetailDeltaForProfile(const T& prev, const T& cur) {
  DF out;
  Delta(ProfileOf(cur), prev, cur, &out);
  return out;
}

// Always the full tables, whatever either sample's DetailProfile says.
void ComputeDetailDelta(const T& prev, const T& cur, DF* out) {
  Delta(kFull, prev, cur, out);
}
DF ComputeDetailDelta(const T& prev, const T& cur) {
  DF out;
  Delta(kFull, prev, cur, &out);
  return out;
}

// A null pointer counts as empty. Otherwise every optional field's presence is tested, together
// with the dent and wheel lists; time is not among them, so a delta of identical samples counts as
// empty.
bool DetailFrameEmpty(const DF* f) {
  if (f == nullptr) return true;
  const bool any =
      f->has_local_acceleration() || f->has_local_rotation_accel() || f->has_engine_max_rpm() ||
      f->has_engine_water_temp() || f->has_engine_oil_temp() || f->has_clutch_rpm() ||
      f->has_engine_torque() || f->has_max_gears() || f->has_front_ride_height() ||
      f->has_rear_ride_height() || f->has_front_3rd_deflection() || f->has_rear_3rd_deflection() ||
      f->has_steering_shaft_torque() || f->has_front_wing_height() || f->has_front_downforce() ||
      f->has_rear_downforce() || f->has_drag() || f->has_fuel() || f->has_fuel_capacity() ||
      f->has_rear_brake_bias() || f->has_front_tire_compound() || f->has_rear_tire_compound() ||
      f->has_front_tire_compound_index() || f->has_rear_tire_compound_index() ||
      f->has_last_impact_time() || f->has_last_impact_magnitude() ||
      f->has_last_impact_position() || f->dent_severity_size() > 0 ||
      f->has_turbo_boost_pressure() || f->has_battery_charge_fraction() ||
      f->has_electric_motor_torque() || f->has_electric_motor_rpm() ||
      f->has_electric_motor_temp() || f->has_electric_water_temp() ||
      f->has_electric_motor_state() || f->has_speed_limiter() || f->has_headlights() ||
      f->has_overheating() || f->has_front_flap_activated() || f->has_rear_flap_activated() ||
      f->has_rear_flap_legal_status() || f->wheels_size() > 0;
  return !any;
}

namespace internal {

// Reduced tables regardless of the sample's DetailProfile.
DF toIngestRF2ServerDetailSnapshot(const T& t) {
  DF out;
  Snapshot(kRF2Server, t, &out);
  return out;
}

DF computeRF2ServerDetailDelta(const T& prev, const T& cur) {
  DF out;
  Delta(kRF2Server, prev, cur, &out);
  return out;
}

// One wheel through the full wheel table; the index is written as given, not checked against any
// wheel count.
WD wheelDetailSnapshot(std::uint32_t index, const W& w) {
  WD out;
  WheelSnapshot(kFull.wheel_fields, index, w, &out);
  return out;
}

WD rf2ServerWheelDetailSnapshot(std::uint32_t index, const W& w) {
  WD out;
  WheelSnapshot(kRF2Server.wheel_fields, index, w, &out);
  return out;
}

// The full wheel table, where snapshot-only fields such as Rotation never count as a change.
std::optional<WD> computeWheelDetailDelta(std::uint32_t index, const W& prev, const W& cur) {
  return WheelDeltaValue(kFull.wheel_fields, index, prev, cur);
}

std::optional<WD> computeRF2ServerWheelDetailDelta(std::uint32_t index, const W& prev,
                                                   const W& cur) {
  return WheelDeltaValue(kRF2Server.wheel_fields, index, prev, cur);
}

}  // namespace internal
}  // namespace stintra::convert
