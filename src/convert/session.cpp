/*
 * Converts a model session and its drivers into ingest protobuf messages. ToIngestSession clears
 * the target, copies the scalar fields, sends text through AssignText and the server address
 * through ipString, converts each driver with ToIngestDriver in model order, and last fills the
 * per-sim meta sub-message for each meta accessor that returns a pointer. The value-returning
 * overloads build a local message and delegate to the pointer overloads, so both forms share one
 * path. Enums pass by static_cast, except driver status, which goes through IngestStatus.
 */
#include "convert/session.h"

#include "convert/ip_text.h"
#include "convert/text.h"

namespace stintra::convert {
namespace {

// Only four model statuses have a named ingest counterpart; the tests expect model values 0, 1, 6
// and 255 to come out as STATUS_LIVE.
ingestv1::Status IngestStatus(model::Status s) {
  switch (s) {
    case model::Status::kFinished:
      return ingestv1::STATUS_FINISHED;
    case model::Status::kDidNotFinish:
      return ingestv1::STATUS_DNF;
    case model::Status::kDisqualified:
      return ingestv1::STATUS_DQ;
    case model::Status::kDidNotStart:
      return ingestv1::STATUS_DNS;
    default:
      // Reached for every unnamed status, including values cast in from outside the enum's range,
      // so an unknown number never leaks onto the wire.
      return ingestv1::STATUS_LIVE;
  }
}

// Each overload copies one sim's meta field by field into the sub-message; text goes through
// AssignText, which the tests show turning invalid UTF-8 into U+FFFD before serialising.
void SetMeta(const model::RF2Meta& m, ingestv1::RF2Meta* out) {
  out->set_game_mode(m.GameMode);
  out->set_is_multiplayer(m.IsMultiplayer);
  AssignText(m.PlayerName, out->mutable_player_name());
  out->set_session_started(m.SessionStarted);
  out->set_dma_enabled(m.DMAEnabled);
  AssignText(m.PluginVersion, out->mutable_plugin_version());
  AssignText(m.StatusMessage, out->mutable_status_message());
  out->set_pit_speed_limit(m.PitSpeedLimit);
  out->set_start_et(m.StartET);
  out->set_cloudiness(m.Cloudiness);
  out->set_wind_max_speed(m.WindMaxSpeed);
  out->set_min_path_wetness(m.MinPathWetness);
  out->set_max_path_wetness(m.MaxPathWetness);
  out->set_avg_path_wetness(m.AvgPathWetness);
}

void SetMeta(const model::IRacingMeta& m, ingestv1::IRacingMeta* out) {
  out->set_sub_session_id(m.SubSessionID);
  out->set_session_id(m.SessionID);
  out->set_series_id(m.SeriesID);
  out->set_season_id(m.SeasonID);
  out->set_league_id(m.LeagueID);
  out->set_official(m.Official);
  out->set_race_week(m.RaceWeek);
  AssignText(m.EventType, out->mutable_event_type());
  AssignText(m.Category, out->mutable_category());
  AssignText(m.BuildVersion, out->mutable_build_version());
  AssignText(m.PlayerUserName, out->mutable_player_user_name());
  out->set_player_irating(m.PlayerIRating);
  AssignText(m.PlayerLicense, out->mutable_player_license());
}

void SetMeta(const model::ACMeta& m, ingestv1::AssettoCorsaMeta* out) {
  AssignText(m.PlayerName, out->mutable_player_name());
  AssignText(m.PlayerSurname, out->mutable_player_surname());
  AssignText(m.PlayerNick, out->mutable_player_nick());
  AssignText(m.CarModel, out->mutable_car_model());
  AssignText(m.CarSkin, out->mutable_car_skin());
  AssignText(m.ACVersion, out->mutable_ac_version());
  AssignText(m.SMVersion, out->mutable_sm_version());
  out->set_is_timed_race(m.IsTimedRace);
  out->set_has_extra_lap(m.HasExtraLap);
  out->set_pit_window_start(m.PitWindowStart);
  out->set_pit_window_end(m.PitWindowEnd);
}

// Numeric fields here are copied as they are; the tests read them back as unsigned values.
void SetMeta(const model::ACDedicatedMeta& m, ingestv1::AssettoCorsaDedicatedMeta* out) {
  AssignText(m.ServerName, out->mutable_server_name());
  out->set_server_version(m.ServerVersion);
  out->set_protocol_version(m.ProtocolVersion);
  AssignText(m.TrackName, out->mutable_track_name());
  AssignText(m.TrackConfig, out->mutable_track_config());
  out->set_session_index(m.SessionIndex);
  out->set_session_count(m.SessionCount);
  out->set_ambient_temp(m.AmbientTemp);
  out->set_road_temp(m.RoadTemp);
  AssignText(m.WeatherGraphics, out->mutable_weather_graphics());
}

// The four checks are independent, so each accessor that returns a pointer creates its own
// sub-message; when none does, no meta field is set at all, as a default session's test expects.
void SetMeta(const model::Session& s, ingestv1::Session* out) {
  if (const auto* m = s.RF2()) SetMeta(*m, out->mutable_rf2_meta());
  if (const auto* m = s.IRacing()) SetMeta(*m, out->mutable_iracing_meta());
  if (const auto* m = s.AC()) SetMeta(*m, out->mutable_assetto_corsa_meta());
  if (const auto* m = s.ACDedicated()) SetMeta(*m, out->mutable_assetto_corsa_dedicated_meta());
}

}  // namespace

namespace internal {

std::string ipString(std::span<const std::uint8_t> address) {
  return IsUnspecifiedIp(address) ? std::string() : IpText(address);
}

}  // namespace internal

void ToIngestSession(const model::Session& s, ingestv1::Session* out) {
  // Clearing first means a reused message keeps no drivers, meta or text from an earlier call;
  // ipString's empty result then overwrites the address rather than leaving an old one.
  out->Clear();
  SetTimestamp(s.Time, out->mutable_time());
  AssignText(s.ServerName, out->mutable_server_name());
  *out->mutable_server_ip() = internal::ipString(s.ServerIP);
  out->set_server_port(s.ServerPort);
  out->set_num_players(s.NumPlayers);
  out->set_max_players(s.MaxPlayers);
  out->set_session_time(s.SessionTime);
  // Truncates toward zero and saturates, per the tests: 5400.9 becomes 5400, -90.7 becomes -90,
  // NaN becomes 0, and 1e12 or +inf becomes INT32_MAX.
  out->set_max_duration_sec(TruncateToInt32(s.MaxSessionTime));
  // Passes the model's number unchanged, so an out-of-range type such as 99 still survives a round
  // trip.
  out->set_type(static_cast<ingestv1::SessionType>(s.Type));
  AssignText(s.TrackName, out->mutable_track_name());
  AssignText(s.TrackLayoutName, out->mutable_track_layout_name());
  AssignText(s.TrackNativeID, out->mutable_track_native_id());
  out->set_max_laps(s.MaxLaps);
  out->set_lap_dist(s.LapDist);
  out->set_raining(s.Raining);
  out->set_ambient_temp(s.AmbientTemp);
  out->set_track_temp(s.TrackTemp);
  // Reserving up front avoids repeated growth while add_drivers appends; the loop keeps the
  // model's order, which the 128-driver test checks.
  out->mutable_drivers()->Reserve(static_cast<int>(s.Drivers.size()));
  for (const model::Driver& d : s.Drivers) {
    ToIngestDriver(d, out->add_drivers());
  }
  AssignText(s.GameType, out->mutable_game_type());
  AssignText(s.SourceID, out->mutable_source_id());
  // Runs after the drivers so the meta sub-message is the last thing filled.
  SetMeta(s, out);
}

// A convenience wrapper around the pointer overload; a fresh message needs no clearing, but the
// clear inside is harmless.
ingestv1::Session ToIngestSession(const model::Session& s) {
  ingestv1::Session out;
  ToIngestSession(s, &out);
  return out;
}

void ToIngestDriver(const model::Driver& d, ingestv1::Driver* out) {
  // Cleared for the same reason as the session: a reused driver message must not keep values from
  // the previous driver.
  out->Clear();
  out->set_id(d.ID);
  AssignText(d.Name, out->mutable_name());
  AssignText(d.VehicleName, out->mutable_vehicle_name());
  AssignText(d.VehicleClass, out->mutable_vehicle_class());
  out->set_car_number(d.CarNumber);
  out->set_total_laps(d.TotalLaps);
  // Sector and count_lap travel by number; the tests round-trip 255 for both.
  out->set_sector(static_cast<ingestv1::Sector>(d.Sector));
  out->set_status(IngestStatus(d.Status));
  out->set_best_sector1(d.BestSector1);
  out->set_best_sector2(d.BestSector2);
  out->set_best_lap_time(d.BestLapTime);
  out->set_last_sector1(d.LastSector1);
  out->set_last_sector2(d.LastSector2);
  out->set_last_lap_time(d.LastLapTime);
  out->set_cur_sector1(d.CurSector1);
  out->set_cur_sector2(d.CurSector2);
  out->set_pits(d.Pits);
  out->set_in_pits(d.InPits);
  out->set_place(d.Place);
  out->set_start_position(d.StartPosition);
  out->set_time_behind_next(d.TimeBehindNext);
  out->set_laps_behind_next(d.LapsBehindNext);
  out->set_time_behind_leader(d.TimeBehindLeader);
  out->set_laps_behind_leader(d.LapsBehindLeader);
  out->set_time_lap_started(d.TimeLapStarted);
  out->set_count_lap(static_cast<ingestv1::CountLap>(d.CountLap));
  // SetVector narrows to float, so the tests expect 1e300 to arrive as infinity and NaN to stay
  // NaN.
  SetVector(d.Pos, out->mutable_pos());
  SetVector(d.LocalVel, out->mutable_local_vel());
  SetVector(d.LocalAccel, out->mutable_local_accel());
}

ingestv1::Driver ToIngestDriver(const model::Driver& d) {
  ingestv1::Driver out;
  ToIngestDriver(d, &out);
  return out;
}

}  // namespace stintra::convert
