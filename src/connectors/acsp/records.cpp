/*
 * Builds the model's session record and telemetry samples from a copy of the server's state. Both
 * functions walk the car slots in id order, so drivers and samples come out sorted by car id. A
 * slot's CarInfo makes a driver and its CarUpdate makes a telemetry sample, and either can exist
 * without the other. Lap and position values the snapshot lacks become zero or stay default.
 */
#include "connectors/acsp/records.h"

#include <fmt/format.h>

namespace stintra::connectors::acsp {
namespace {

model::SessionType TypeOf(std::uint8_t session_type) {
  switch (session_type) {
    case 2:
      return model::SessionType::kQualifying1;
    case 3:
      return model::SessionType::kRace;
    default:
      // Every type other than 2 and 3, including 1, 0 and out-of-range values, maps to practice.
      return model::SessionType::kPractice;
  }
}

model::Vector Position(const CarUpdate& u) {
  return {u.PosX, u.PosY, u.PosZ};
}

model::Vector Velocity(const CarUpdate& u) {
  return {u.VelX, u.VelY, u.VelZ};
}

}  // namespace

model::Session SessionRecord(const ServerSnapshot& s, std::string_view source_id,
                             base::WallTime now) {
  // Requires a session; ServerState::Snapshot returns false when there is none, and the caller
  // must check that first.
  const NewSession& session = *s.Session;
  model::Session out;
  out.Time = now;
  out.SourceID = std::string(source_id);
  out.ServerName = "ac:" + session.ServerName;
  out.GameType = kConnectorName;
  out.Connector = kConnectorName;
  out.Type = TypeOf(session.SessionType);
  out.TrackName = session.Track;
  out.TrackLayoutName = session.TrackConfig;
  out.MaxLaps = session.Laps;
  out.AmbientTemp = session.AmbientTemp;
  out.TrackTemp = session.RoadTemp;
  for (std::size_t k = 0; k < kCarSlots; ++k) {
    const CarInfo* car = s.Cars[k].get();
    // Only slots with car information become drivers; an update alone does not.
    if (car == nullptr) continue;
    model::Driver& d = out.Drivers.emplace_back();
    d.ID = static_cast<std::int32_t>(k);
    d.Name = car->DriverName;
    d.VehicleName = car->CarModel;
    d.TotalLaps = s.TotalLaps[k].value_or(0);
    // Laps arrive in milliseconds and become seconds, so 91500 gives 91.5. A car with no lap yet
    // gets 0.
    d.BestLapTime = s.BestLaps[k].value_or(0) / 1000.0;
    d.LastLapTime = s.LastLaps[k].value_or(0) / 1000.0;
    if (const auto& u = s.Updates[k]) {
      d.Pos = Position(*u);
      d.LocalVel = Velocity(*u);
    }
    d.Status = model::Status::kRunning;
    d.CountLap = model::CountLap::kLapAndTime;
  }
  out.NumPlayers = static_cast<std::int32_t>(out.Drivers.size());
  out.Meta = std::make_shared<const model::SessionMeta>(model::ACDedicatedMeta{
      .ServerName = session.ServerName,
      .ServerVersion = 0,
      .ProtocolVersion = session.ProtocolVersion,
      .TrackName = session.Track,
      .TrackConfig = session.TrackConfig,
      .SessionIndex = session.CurrentSessionIndex,
      .SessionCount = session.SessionCount,
      .AmbientTemp = session.AmbientTemp,
      .RoadTemp = session.RoadTemp,
      .WeatherGraphics = session.WeatherGraphics,
  });
  return out;
}

void TelemetryRecords(const ServerSnapshot& s, std::string_view source_id, base::WallTime now,
                      TelemetryBatch& out) {
  for (std::size_t k = 0; k < kCarSlots; ++k) {
    const auto& u = s.Updates[k];
    if (!u) continue;
    model::Telemetry& t = out.emplace_back();
    t.Time = now;
    t.SourceID = std::string(source_id);
    // Taken from the update itself; Absorb stores each update in the slot of its own car id.
    t.DriverID = u->CarID;
    // A car with updates but no car information still gets a sample, with an empty vehicle name.
    if (const CarInfo* car = s.Cars[k].get()) t.VehicleName = car->CarModel;
    t.Position = Position(*u);
    t.LocalVelocity = Velocity(*u);
    t.Gear = u->Gear;
    t.EngineRPM = u->EngineRPM;
  }
}

}  // namespace stintra::connectors::acsp
