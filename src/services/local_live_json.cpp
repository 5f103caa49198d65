#include "services/local_live_json.h"

#include "services/json_text_writer.h"

namespace stintra::services {

namespace {

void WriteVector(JsonTextWriter& w, std::string_view name, const LocalLiveVector& v) {
  w.Name(name);
  w.Open();
  w.Number("x", v.x);
  w.Number("y", v.y);
  w.Number("z", v.z);
  w.Close();
}

void WriteWheel(JsonTextWriter& w, const LocalLiveWheelTelemetry& wheel) {
  w.Open();
  w.Number("brakeTemp", wheel.brakeTemp);
  w.Number("pressure", wheel.pressure);
  w.Array("temperature", wheel.temperature, [&w](float t) { w.RealValue(t); });
  w.Number("wear", wheel.wear);
  w.Close();
}

void WriteSample(JsonTextWriter& w, const LocalLiveTelemetrySample& s) {
  w.Open();
  w.Number("brake", s.brake);
  w.Integer("currentSector", s.currentSector);
  w.Integer("driverId", s.driverId);
  w.Number("elapsedTime", s.elapsedTime);
  w.Number("engineRpm", s.engineRpm);
  w.Number("frontDownforce", s.frontDownforce);
  w.Number("frontRideHeight", s.frontRideHeight);
  w.Text("frontTireCompound", s.frontTireCompound);
  w.Number("fuel", s.fuel);
  w.Number("fuelCapacity", s.fuelCapacity);
  w.Integer("gear", s.gear);
  w.Integer("lapNumber", s.lapNumber);
  WriteVector(w, "localAcceleration", s.localAcceleration);
  WriteVector(w, "localVelocity", s.localVelocity);
  WriteVector(w, "position", s.position);
  w.Number("rearDownforce", s.rearDownforce);
  w.Number("rearRideHeight", s.rearRideHeight);
  w.Text("rearTireCompound", s.rearTireCompound);
  w.Integer("seq", s.seq);
  w.Number("steering", s.steering);
  w.Number("throttle", s.throttle);
  w.Integer("timeMs", s.timeMs);
  w.Array("wheels", s.wheels, [&w](const LocalLiveWheelTelemetry& wheel) { WriteWheel(w, wheel); });
  w.Close();
}

// Members in name order, as a tree dumps them.
void WriteDriver(JsonTextWriter& w, const LocalLiveTableDriver& d) {
  w.Open();
  w.Number("bestLap", d.bestLap);
  w.Number("bestSector1", d.bestSector1);
  w.Number("bestSector2", d.bestSector2);
  w.Number("bestSector3", d.bestSector3);
  w.Text("classDisplay", d.classDisplay);
  w.Text("classKey", d.classKey);
  w.Number("currentSector1", d.currentSector1);
  w.Number("currentSector2", d.currentSector2);
  w.Number("currentSector3", d.currentSector3);
  w.Text("driverColor", d.driverColor);
  w.Integer("driverId", d.driverId);
  w.Text("driverName", d.driverName);
  w.Text("driverNation", d.driverNation);
  w.Integer("driverNo", d.driverNo);
  w.Integer("drsState", d.drsState);
  w.Number("gap", d.gap);
  w.Integer("gapLaps", d.gapLaps);
  w.Bool("inPits", d.inPits);
  w.Number("interval", d.interval);
  w.Integer("laps", d.laps);
  w.Number("lastLap", d.lastLap);
  w.Number("lastSector1", d.lastSector1);
  w.Number("lastSector2", d.lastSector2);
  w.Number("lastSector3", d.lastSector3);
  w.Integer("pits", d.pits);
  w.Integer("posGained", d.posGained);
  w.Integer("position", d.position);
  w.Integer("startPosition", d.startPosition);
  w.Integer("status", d.status);
  w.Text("statusReason", d.statusReason);
  w.Integer("timeMs", d.timeMs);
  w.Number("topSpeed", d.topSpeed);
  w.Text("tyreCompound", d.tyreCompound);
  w.Integer("tyreLaps", d.tyreLaps);
  w.Text("vehicleName", d.vehicleName);
  w.Close();
}

}  // namespace

std::string TelemetryChunkJson(const LocalLiveTelemetryChunk& chunk) {
  constexpr std::size_t kBytesPerSample = 900;
  return JsonTextWriter::Document(
      256 + chunk.samples.size() * kBytesPerSample, [&chunk](JsonTextWriter& w) {
        w.Integer("bucketStartMs", chunk.bucketStartMs);
        w.Integer("driverId", chunk.driverId);
        w.Array("samples", chunk.samples,
                [&w](const LocalLiveTelemetrySample& s) { WriteSample(w, s); });
        w.Text("serverName", chunk.serverName);
        w.Text("sourceId", chunk.sourceId);
      });
}

std::string LiveTableJson(const LocalLiveTable& table) {
  constexpr std::size_t kBytesPerDriver = 640;
  const std::size_t drivers = table.drivers ? table.drivers->size() : 0;
  return JsonTextWriter::Document(64 + drivers * kBytesPerDriver, [&table](JsonTextWriter& w) {
    w.NullableArray("drivers", table.drivers,
                    [&w](const LocalLiveTableDriver& d) { WriteDriver(w, d); });
    w.Text("sessionId", table.sessionId);
  });
}

std::string LivePositionsJson(const LocalLivePositions& positions) {
  constexpr std::size_t kBytesPerPosition = 110;
  const std::size_t cars = positions.positions ? positions.positions->size() : 0;
  return JsonTextWriter::Document(128 + cars * kBytesPerPosition, [&positions](JsonTextWriter& w) {
    w.NullableArray("positions", positions.positions, [&w](const LocalLivePosition& p) {
      w.Open();
      w.Integer("driverId", p.driverId);
      w.Integer("lapNumber", p.lapNumber);
      w.Number("speed", p.speed);
      w.Number("x", p.x);
      w.Number("yaw", p.yaw);
      w.Number("z", p.z);
      w.Close();
    });
    w.Integer("serverTimeMs", positions.serverTimeMs);
    w.Text("trackKey", positions.trackKey);
    w.Integer("trackMapBuiltAtMs", positions.trackMapBuiltAtMs);
    w.Text("trackName", positions.trackName);
  });
}

}  // namespace stintra::services
