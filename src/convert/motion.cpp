/*
 * Builds the high-rate MotionFrame from a model telemetry sample: pose vectors, Euler angles,
 * driver inputs, engine speed and lap progress. The pointer form clears the target and fills it.
 * The value form constructs a message and delegates, so both forms produce the same fields.
 */
#include "convert/motion.h"

#include "convert/text.h"

namespace stintra::convert {

void ToIngestMotion(const model::Telemetry& t, ingestv1::MotionFrame* out) {
  // Clearing first ensures that a reused or arena-held message keeps nothing from the previous
  // sample. Without it, fields the new sample leaves at zero would still show old values.
  out->Clear();
  SetTimestamp(t.Time, out->mutable_time());
  AssignText(t.VehicleName, out->mutable_vehicle_name());
  SetVector(t.Position, out->mutable_position());
  SetVector(t.LocalVelocity, out->mutable_local_velocity());
  SetVector(t.LocalRotation, out->mutable_local_rotation());
  // Going through mutable_euler makes the euler sub-message present even when all three angles are
  // zero.
  ingestv1::Euler* euler = out->mutable_euler();
  euler->set_yaw(t.Euler.Yaw);
  euler->set_pitch(t.Euler.Pitch);
  euler->set_roll(t.Euler.Roll);
  out->set_throttle(t.Throttle);
  out->set_brake(t.Brake);
  out->set_steering(t.Steering);
  out->set_clutch(t.Clutch);
  out->set_gear(t.Gear);
  out->set_unfiltered_throttle(t.UnfilteredThrottle);
  out->set_unfiltered_brake(t.UnfilteredBrake);
  out->set_unfiltered_steering(t.UnfilteredSteering);
  out->set_unfiltered_clutch(t.UnfilteredClutch);
  out->set_engine_rpm(t.EngineRPM);
  out->set_lap_number(t.LapNumber);
  out->set_elapsed_time(t.ElapsedTime);
  out->set_delta_time(t.DeltaTime);
  out->set_current_sector(t.CurrentSector);
  out->set_in_pit_lane(t.InPitLane);
  // The model's session phase travels as its numeric value in the uint32 field.
  out->set_session_phase(static_cast<std::uint32_t>(t.SessionPhase));
}

// Fills a local message through the pointer form, so the two forms cannot drift apart.
ingestv1::MotionFrame ToIngestMotion(const model::Telemetry& t) {
  ingestv1::MotionFrame out;
  ToIngestMotion(t, &out);
  return out;
}

}  // namespace stintra::convert
