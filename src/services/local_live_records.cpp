#include "services/local_live_records.h"

#include <chrono>

#include "convert/text.h"
#include "convert/wire.h"

namespace stintra::services {

using nlohmann::json;

namespace {

std::int64_t TimestampMs(const google::protobuf::Timestamp& t) {
  return t.seconds() * 1000 + t.nanos() / 1'000'000;
}

LocalLiveVector VectorOf(const model::Vector& v) {
  return {convert::Narrow(v.X), convert::Narrow(v.Y), convert::Narrow(v.Z)};
}

}  // namespace

std::int64_t UnixMs(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

LocalLiveSession SessionFromLive(const timing::v1::LiveSession& l) {
  return LocalLiveSession{l.server_name(),  l.server_ip(),         l.server_port(),
                          l.num_players(),  l.max_players(),       l.track_name(),
                          l.session_time(), l.session_type(),      l.max_laps(),
                          l.lap_dist(),     l.raining(),           l.ambient_temp(),
                          l.track_temp(),   l.max_duration_sec(),  l.country_code(),
                          l.track_key(),    l.track_layout_name(), l.track_native_id(),
                          l.sim(),          l.source_id(),         0};
}

LocalLiveDriverLap DriverLapFromFrame(const ingest::v1::LapFrame& f, std::int64_t nowMs) {
  const std::int64_t closedMs = f.has_closed_at() ? TimestampMs(f.closed_at()) : 0;
  return LocalLiveDriverLap{
      .lapNumber = f.lap_number() < 0 ? 0U : static_cast<std::uint32_t>(f.lap_number()),
      .lapTimeMs = f.lap_time_ms(),
      .sector1Ms = f.sector1_ms(),
      .sector2Ms = f.sector2_ms(),
      .sector3Ms = f.sector3_ms(),
      .pitIn = f.in_pits(),
      .invalid = f.lap_time_ms() == 0 || f.count_lap() != ingest::v1::COUNT_LAP_AND_TIME,
      .completedAtMs = closedMs > 0 ? closedMs : nowMs,
  };
}

LocalLiveTableDriver TableDriverFromLive(const timing::v1::LiveTableDriver& l) {
  LocalLiveTableDriver d;
  d.timeMs = l.has_time() ? TimestampMs(l.time()) : 0;
  d.position = l.position();
  d.driverNation = l.driver_nation();
  d.driverColor = l.driver_color();
  d.driverName = l.driver_name();
  d.driverNo = l.driver_no();
  d.vehicleName = l.vehicle_name();
  d.tyreCompound = l.tyre_compound();
  d.tyreLaps = l.tyre_laps();
  d.bestLap = l.best_lap();
  d.lastLap = l.last_lap();
  d.currentSector1 = l.current_sector1();
  d.currentSector2 = l.current_sector2();
  d.currentSector3 = l.current_sector3();
  d.bestSector1 = l.best_sector1();
  d.bestSector2 = l.best_sector2();
  d.bestSector3 = l.best_sector3();
  d.gap = l.gap();
  d.gapLaps = l.gap_laps();
  d.interval = l.interval();
  d.laps = l.laps();
  d.pits = l.pits();
  d.topSpeed = l.top_speed();
  d.drsState = l.drs_state();
  d.driverId = l.driver_id();
  d.lastSector1 = l.last_sector1();
  d.lastSector2 = l.last_sector2();
  d.lastSector3 = l.last_sector3();
  d.status = l.status();
  d.statusReason = l.status_reason();
  d.startPosition = l.start_position();
  d.posGained = l.pos_gained();
  d.inPits = l.in_pits();
  d.classKey = l.class_key();
  d.classDisplay = l.class_display();
  return d;
}

void FillSample(const model::Telemetry& t, std::int64_t nowMs, LocalLiveTelemetrySample& out) {
  using convert::Narrow;
  const std::int64_t timeMs = UnixMs(t.Time);
  out.timeMs = timeMs > 0 ? timeMs : nowMs;
  out.driverId = t.DriverID;
  out.position = VectorOf(t.Position);
  out.localVelocity = VectorOf(t.LocalVelocity);
  out.localAcceleration = VectorOf(t.LocalAcceleration);
  out.throttle = Narrow(t.Throttle);
  out.brake = Narrow(t.Brake);
  out.steering = Narrow(t.Steering);
  out.gear = t.Gear;
  out.engineRpm = Narrow(t.EngineRPM);
  out.fuel = Narrow(t.Fuel);
  out.fuelCapacity = Narrow(t.FuelCapacity);
  for (std::size_t i = 0; i < out.wheels.size(); ++i) {
    const model::WheelTelemetry& w = t.Wheels[i];
    LocalLiveWheelTelemetry& lw = out.wheels[i];
    lw.brakeTemp = Narrow(w.BrakeTemp);
    lw.pressure = Narrow(w.Pressure);
    lw.wear = Narrow(w.Wear);
    for (std::size_t k = 0; k < lw.temperature.size(); ++k) {
      lw.temperature[k] = Narrow(w.Temperature[k]);
    }
  }
  out.lapNumber = t.LapNumber;
  out.elapsedTime = Narrow(t.ElapsedTime);
  out.currentSector = t.CurrentSector;
  out.frontRideHeight = Narrow(t.FrontRideHeight);
  out.rearRideHeight = Narrow(t.RearRideHeight);
  out.frontDownforce = Narrow(t.FrontDownforce);
  out.rearDownforce = Narrow(t.RearDownforce);
  convert::AssignText(t.FrontTireCompoundName, &out.frontTireCompound);
  convert::AssignText(t.RearTireCompoundName, &out.rearTireCompound);
}

void to_json(json& j, const LocalLiveSession& s) {
  j = json{{"serverName", s.serverName},
           {"serverIp", s.serverIp},
           {"serverPort", s.serverPort},
           {"numPlayers", s.numPlayers},
           {"maxPlayers", s.maxPlayers},
           {"trackName", s.trackName},
           {"sessionTime", s.sessionTime},
           {"sessionType", s.sessionType},
           {"maxLaps", s.maxLaps},
           {"lapDist", s.lapDist},
           {"raining", s.raining},
           {"ambientTemp", s.ambientTemp},
           {"trackTemp", s.trackTemp},
           {"maxDurationSec", s.maxDurationSec},
           {"countryCode", s.countryCode},
           {"trackKey", s.trackKey},
           {"trackLayoutName", s.trackLayoutName},
           {"trackNativeId", s.trackNativeId},
           {"sim", s.sim},
           {"sourceId", s.sourceId},
           {"lastUpdatedMs", s.lastUpdatedMs}};
}

void to_json(json& j, const LocalLiveTableDriver& d) {
  j = json{{"timeMs", d.timeMs},
           {"position", d.position},
           {"driverNation", d.driverNation},
           {"driverColor", d.driverColor},
           {"driverName", d.driverName},
           {"driverNo", d.driverNo},
           {"vehicleName", d.vehicleName},
           {"tyreCompound", d.tyreCompound},
           {"tyreLaps", d.tyreLaps},
           {"bestLap", d.bestLap},
           {"lastLap", d.lastLap},
           {"currentSector1", d.currentSector1},
           {"currentSector2", d.currentSector2},
           {"currentSector3", d.currentSector3},
           {"bestSector1", d.bestSector1},
           {"bestSector2", d.bestSector2},
           {"bestSector3", d.bestSector3},
           {"gap", d.gap},
           {"gapLaps", d.gapLaps},
           {"interval", d.interval},
           {"laps", d.laps},
           {"pits", d.pits},
           {"topSpeed", d.topSpeed},
           {"drsState", d.drsState},
           {"driverId", d.driverId},
           {"lastSector1", d.lastSector1},
           {"lastSector2", d.lastSector2},
           {"lastSector3", d.lastSector3},
           {"status", d.status},
           {"statusReason", d.statusReason},
           {"startPosition", d.startPosition},
           {"posGained", d.posGained},
           {"inPits", d.inPits},
           {"classKey", d.classKey},
           {"classDisplay", d.classDisplay}};
}

void to_json(json& j, const LocalLiveTable& t) {
  j = json{{"drivers", t.drivers ? json(*t.drivers) : json(nullptr)}, {"sessionId", t.sessionId}};
}

void to_json(json& j, const LocalLivePosition& p) {
  j = json{{"driverId", p.driverId}, {"x", p.x},         {"z", p.z},
           {"yaw", p.yaw},           {"speed", p.speed}, {"lapNumber", p.lapNumber}};
}

void to_json(json& j, const LocalLivePositions& p) {
  j = json{{"positions", p.positions ? json(*p.positions) : json(nullptr)},
           {"serverTimeMs", p.serverTimeMs},
           {"trackKey", p.trackKey},
           {"trackName", p.trackName},
           {"trackMapBuiltAtMs", p.trackMapBuiltAtMs}};
}

void to_json(json& j, const LocalLiveVector& v) {
  j = json{{"x", v.x}, {"y", v.y}, {"z", v.z}};
}

void to_json(json& j, const LocalLiveWheelTelemetry& w) {
  j = json{{"brakeTemp", w.brakeTemp},
           {"pressure", w.pressure},
           {"wear", w.wear},
           {"temperature", w.temperature}};
}

void to_json(json& j, const LocalLiveTelemetrySample& s) {
  j = json{{"seq", s.seq},
           {"timeMs", s.timeMs},
           {"driverId", s.driverId},
           {"position", s.position},
           {"localVelocity", s.localVelocity},
           {"localAcceleration", s.localAcceleration},
           {"throttle", s.throttle},
           {"brake", s.brake},
           {"steering", s.steering},
           {"gear", s.gear},
           {"engineRpm", s.engineRpm},
           {"fuel", s.fuel},
           {"fuelCapacity", s.fuelCapacity},
           {"wheels", s.wheels},
           {"lapNumber", s.lapNumber},
           {"elapsedTime", s.elapsedTime},
           {"currentSector", s.currentSector},
           {"frontRideHeight", s.frontRideHeight},
           {"rearRideHeight", s.rearRideHeight},
           {"frontDownforce", s.frontDownforce},
           {"rearDownforce", s.rearDownforce},
           {"frontTireCompound", s.frontTireCompound},
           {"rearTireCompound", s.rearTireCompound}};
}

void to_json(json& j, const LocalLiveTelemetryChunk& c) {
  j = json{{"serverName", c.serverName},
           {"sourceId", c.sourceId},
           {"driverId", c.driverId},
           {"bucketStartMs", c.bucketStartMs},
           {"samples", c.samples}};
}

void to_json(json& j, const LocalLiveDriverLap& l) {
  j = json{{"lapNumber", l.lapNumber}, {"lapTimeMs", l.lapTimeMs},
           {"sector1Ms", l.sector1Ms}, {"sector2Ms", l.sector2Ms},
           {"sector3Ms", l.sector3Ms}, {"tyreCompound", l.tyreCompound},
           {"pitIn", l.pitIn},         {"pitOut", l.pitOut},
           {"invalid", l.invalid},     {"completedAtMs", l.completedAtMs}};
}

}  // namespace stintra::services
