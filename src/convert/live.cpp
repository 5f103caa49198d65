/*
 * Builds the timing live messages from model sessions, drivers and telemetry, and from ingested
 * lap frames. Times come from the model, from a lap frame's close time, or from the caller's now
 * when none is set. Sector splits are derived from the model's cumulative sector times. The table
 * is sorted by position, with unplaced drivers last.
 */
#include "convert/live.h"

#include <algorithm>
#include <cstdint>

#include "convert/ip_text.h"
#include "convert/text.h"
#include "convert/vehicle_class.h"

namespace stintra::convert {
namespace {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr std::int64_t kZeroTimeSeconds = -62'135'596'800;

timingv1::DriverStatus LiveStatus(model::Status s) {
  // Values 1 to 5 are cast through unchanged; anything else, such as 0 or 6, becomes
  // DRIVER_STATUS_UNKNOWN.
  const auto n = static_cast<int>(s);
  return n >= 1 && n <= 5 ? static_cast<timingv1::DriverStatus>(n)
                          : timingv1::DRIVER_STATUS_UNKNOWN;
}

// `later` - `earlier` for cumulative sector times when `earlier` is a real time before `later`.
double Split(double earlier, double later) {
  // For example, earlier 30.5 and later 62.0 give 31.5. An unset (0) earlier time, or one not
  // before later, gives 0.
  return earlier > 0 && earlier < later ? later - earlier : 0;
}

std::uint32_t ClampToByte(std::int64_t v) {
  // For example, -3 gives 0 and 300 gives 255.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 255));
}

void SetLastSectors(const model::Driver& d, timingv1::LiveTableDriver* out) {
  // Leaves all three last-sector fields unset unless the lap and sector 2 are set and sector 1
  // comes before sector 2. For example, S1 30, S2 65 and lap 100 give 30, 35, 35.
  if (!(d.LastLapTime > 0 && d.LastSector2 > 0 && d.LastSector1 < d.LastSector2)) return;
  out->set_last_sector1(d.LastSector1);
  out->set_last_sector2(d.LastSector2 - d.LastSector1);
  // Clamped at zero in case the lap time is below the cumulative sector 2 time.
  out->set_last_sector3(std::max(0.0, d.LastLapTime - d.LastSector2));
}

}  // namespace

namespace internal {

google::protobuf::Timestamp liveTimestamp(const google::protobuf::Timestamp* t,
                                          base::WallTime now) {
  // Null, second 0 and kZeroTimeSeconds all count as unset when nanos are zero; a time with
  // nonzero nanos is kept even at those seconds.
  const bool zero =
      t == nullptr || (t->nanos() == 0 && (t->seconds() == kZeroTimeSeconds || t->seconds() == 0));
  if (!zero) return *t;
  google::protobuf::Timestamp out;
  SetTimestamp(now, &out);
  return out;
}

}  // namespace internal

timingv1::LiveSession LiveSessionFromModel(const model::Session& s) {
  timingv1::LiveSession out;
  AssignText(s.ServerName, out.mutable_server_name());
  out.set_server_ip(IpText(s.ServerIP));
  out.set_server_port(s.ServerPort);
  out.set_num_players(static_cast<std::uint32_t>(s.NumPlayers));
  out.set_max_players(static_cast<std::uint32_t>(s.MaxPlayers));
  AssignText(s.TrackName, out.mutable_track_name());
  out.set_session_time(s.SessionTime);
  out.set_session_type(static_cast<timingv1::SessionType>(s.Type));
  out.set_max_laps(s.MaxLaps);
  out.set_lap_dist(s.LapDist);
  out.set_raining(s.Raining);
  out.set_ambient_temp(s.AmbientTemp);
  out.set_track_temp(s.TrackTemp);
  out.set_max_duration_sec(TruncateToInt32(s.MaxSessionTime));
  out.set_track_key(s.TrackIdentity().Key());
  AssignText(s.TrackLayoutName, out.mutable_track_layout_name());
  AssignText(s.TrackNativeID, out.mutable_track_native_id());
  AssignText(s.Sim, out.mutable_sim());
  AssignText(s.SourceID, out.mutable_source_id());
  return out;
}

timingv1::LiveTable LiveTableFromModel(const model::Session& s, base::WallTime now) {
  timingv1::LiveTable out;
  auto* drivers = out.mutable_drivers();
  drivers->Reserve(static_cast<int>(s.Drivers.size()));
  for (const model::Driver& d : s.Drivers) {
    *drivers->Add() = LiveTableDriverFromModel(d, now);
  }
  // Position 0 (none yet) sorts after every real position.
  const auto rank = [](const timingv1::LiveTableDriver* d) {
    // UINT64_MAX lies above any position value widened to 64 bits.
    return d->position() == 0 ? UINT64_MAX : std::uint64_t{d->position()};
  };
  // Sorting the element pointers reorders the entries in place. stable_sort keeps drivers with
  // equal positions, including every unplaced one, in the order of s.Drivers.
  std::stable_sort(drivers->pointer_begin(), drivers->pointer_end(),
                   [&](const auto* a, const auto* b) { return rank(a) < rank(b); });
  return out;
}

timingv1::LiveTableDriver LiveTableDriverFromModel(const model::Driver& d, base::WallTime now) {
  timingv1::LiveTableDriver out;
  // Stamped with the caller's now, not with a time from the model.
  SetTimestamp(now, out.mutable_time());
  out.set_position(d.Place);
  // Going through std::int64_t first makes a negative ID wrap modulo 2^64.
  out.set_driver_id(static_cast<std::uint64_t>(static_cast<std::int64_t>(d.ID)));
  out.set_driver_no(d.CarNumber);
  AssignText(d.Name, out.mutable_driver_name());
  AssignText(d.VehicleName, out.mutable_vehicle_name());
  out.set_best_lap(d.BestLapTime);
  out.set_last_lap(d.LastLapTime);
  out.set_current_sector1(d.CurSector1);
  out.set_current_sector2(Split(d.CurSector1, d.CurSector2));
  out.set_best_sector1(d.BestSector1);
  out.set_best_sector2(Split(d.BestSector1, d.BestSector2));
  // Sector 3 of the best lap is set only when a best lap exists. Split also yields 0 when best
  // sector 2 is unset or not below the lap time.
  out.set_best_sector3(d.BestLapTime > 0 ? Split(d.BestSector2, d.BestLapTime) : 0);
  SetLastSectors(d, &out);
  out.set_gap(d.TimeBehindLeader);
  out.set_gap_laps(static_cast<std::uint32_t>(d.LapsBehindLeader));
  out.set_interval(d.TimeBehindNext);
  out.set_laps(static_cast<std::uint32_t>(d.TotalLaps));
  out.set_pits(static_cast<std::uint32_t>(d.Pits));
  out.set_in_pits(d.InPits);
  out.set_status(LiveStatus(d.Status));
  AssignText(d.StatusReason, out.mutable_status_reason());
  out.set_start_position(d.StartPosition);
  // Positive when places were gained, e.g. start 8 and place 3 give 5; 0 when either position is
  // unknown (0).
  out.set_pos_gained(d.StartPosition != 0 && d.Place != 0 ? d.StartPosition - d.Place : 0);
  LiveVehicleClass cls = internal::liveTableVehicleClass(d.VehicleClass);
  out.set_class_key(std::move(cls.key));
  AssignText(cls.display, out.mutable_class_display());
  return out;
}

std::optional<timingv1::LiveTableDriver> LivePosition(const ingestv1::LapFrame* frame,
                                                      base::WallTime now) {
  // A null frame yields no row.
  if (frame == nullptr) return std::nullopt;
  const ingestv1::LapFrame& f = *frame;
  timingv1::LiveTableDriver out;
  *out.mutable_time() = internal::liveTimestamp(f.has_closed_at() ? &f.closed_at() : nullptr, now);
  // The frame's place is capped at 255 and also reported as the start position.
  const std::uint32_t position = std::min<std::uint32_t>(f.place_at_close(), 255);
  out.set_position(position);
  out.set_start_position(position);
  out.set_driver_id(f.driver_id());
  AssignText(f.driver_name(), out.mutable_driver_name());
  AssignText(f.vehicle_name(), out.mutable_vehicle_name());
  // Millisecond counts become seconds, e.g. 95432 ms gives 95.432.
  out.set_last_lap(f.lap_time_ms() / 1000.0);
  out.set_last_sector1(f.sector1_ms() / 1000.0);
  out.set_last_sector2(f.sector2_ms() / 1000.0);
  out.set_last_sector3(f.sector3_ms() / 1000.0);
  out.set_gap(f.gap_to_leader_ms() / 1000.0);
  out.set_gap_laps(ClampToByte(f.laps_behind_leader()));
  out.set_laps(static_cast<std::uint32_t>(f.lap_number()));
  out.set_in_pits(f.in_pits());
  // A row built from a lap frame is always marked live.
  out.set_status(timingv1::DRIVER_STATUS_LIVE);
  return out;
}

timingv1::LiveTelemetrySample LiveTelemetry(const model::Telemetry& t) {
  timingv1::LiveTelemetrySample out;
  SetTimestamp(t.Time, out.mutable_time());
  out.set_driver_id(t.DriverID);
  SetVector(t.Position, out.mutable_position());
  SetVector(t.LocalVelocity, out.mutable_local_velocity());
  SetVector(t.LocalAcceleration, out.mutable_local_acceleration());
  out.set_throttle(Narrow(t.Throttle));
  out.set_brake(Narrow(t.Brake));
  out.set_steering(Narrow(t.Steering));
  out.set_gear(t.Gear);
  out.set_engine_rpm(Narrow(t.EngineRPM));
  out.set_fuel(Narrow(t.Fuel));
  out.set_fuel_capacity(Narrow(t.FuelCapacity));
  out.set_lap_number(t.LapNumber);
  out.set_elapsed_time(Narrow(t.ElapsedTime));
  out.set_current_sector(t.CurrentSector);
  out.set_front_ride_height(Narrow(t.FrontRideHeight));
  out.set_rear_ride_height(Narrow(t.RearRideHeight));
  out.set_front_downforce(Narrow(t.FrontDownforce));
  out.set_rear_downforce(Narrow(t.RearDownforce));
  AssignText(t.FrontTireCompoundName, out.mutable_front_tire_compound());
  AssignText(t.RearTireCompoundName, out.mutable_rear_tire_compound());
  auto* wheels = out.mutable_wheels();
  // One wheel entry per model wheel, in the model's order, each carrying every temperature value.
  wheels->Reserve(static_cast<int>(t.Wheels.size()));
  for (const model::WheelTelemetry& w : t.Wheels) {
    timingv1::LiveWheelTelemetry* lw = wheels->Add();
    lw->set_brake_temp(Narrow(w.BrakeTemp));
    lw->set_pressure(Narrow(w.Pressure));
    lw->set_wear(Narrow(w.Wear));
    for (double temp : w.Temperature) {
      lw->add_temperature(Narrow(temp));
    }
  }
  return out;
}

}  // namespace stintra::convert
