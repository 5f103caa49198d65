#include "services/local_live_chunk_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace stintra::services {

namespace {

// Writes one JSON document; members come in the order given, which follows the order a
// document tree would dump them in (by name).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Open() {
    out_ += '{';
    first_ = true;
  }
  void Close() {
    out_ += '}';
    first_ = false;
  }
  // An array member whose elements `writeOne` writes (a value or a whole object).
  template <typename Range, typename WriteOne>
  void Array(std::string_view name, const Range& items, const WriteOne& writeOne) {
    Name(name);
    out_ += '[';
    first_ = true;
    for (const auto& item : items) {
      if (!first_) out_ += ',';
      first_ = false;
      writeOne(item);
    }
    out_ += ']';
    first_ = false;
  }
  void Name(std::string_view name) {
    // Our own names: nothing to escape. Written in one go, as this runs for every member.
    const bool comma = !first_;
    first_ = false;
    Put(name.size() + 4, [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      p = std::copy(name.begin(), name.end(), p);
      *p++ = '"';
      *p++ = ':';
      return p;
    });
  }

  // Single-precision fields as the shortest text that reads back as the same float: half the
  // work and a third fewer bytes than the double they widen to.
  void Number(std::string_view name, float v) {
    Name(name);
    Real(v);
  }
  void Real(float v) {
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    Append(v);
  }
  template <typename Int>
  void Integer(std::string_view name, Int v) {
    Name(name);
    Append(v);
  }
  void Text(std::string_view name, const std::string& v) {
    Name(name);
    // Samples of one car carry the same few names: each is escaped once.
    auto [it, added] = escaped_.try_emplace(v);
    if (added) {
      it->second = nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out_ += it->second;
  }
  void Vector(std::string_view name, const LocalLiveVector& v) {
    Name(name);
    Open();
    Number("x", v.x);
    Number("y", v.y);
    Number("z", v.z);
    Close();
  }

 private:
  // Writes at most `most` characters at the end through `fill`, which returns where it stopped.
  template <typename Fill>
  void Put(std::size_t most, const Fill& fill) {
    out_.resize_and_overwrite(out_.size() + most, [&](char* p, std::size_t n) {
      char* const start = p + (n - most);
      return static_cast<std::size_t>(fill(start) - p);
    });
  }

  template <typename Number>
  void Append(Number v) {
    constexpr std::size_t kMost = 32;  // the longest float, double or 64-bit integer is shorter
    Put(kMost, [v](char* p) {
      const auto [end, ec] = std::to_chars(p, p + kMost, v);
      return ec == std::errc() ? end : p;
    });
  }

  std::string& out_;
  bool first_ = true;
  std::unordered_map<std::string, std::string> escaped_;
};

void WriteWheel(Writer& w, const LocalLiveWheelTelemetry& wheel) {
  w.Open();
  w.Number("brakeTemp", wheel.brakeTemp);
  w.Number("pressure", wheel.pressure);
  w.Array("temperature", wheel.temperature, [&w](float t) { w.Real(t); });
  w.Number("wear", wheel.wear);
  w.Close();
}

void WriteSample(Writer& w, const LocalLiveTelemetrySample& s) {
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
  w.Vector("localAcceleration", s.localAcceleration);
  w.Vector("localVelocity", s.localVelocity);
  w.Vector("position", s.position);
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

}  // namespace

std::string TelemetryChunkJson(const LocalLiveTelemetryChunk& chunk) {
  constexpr std::size_t kBytesPerSample = 900;
  std::string out;
  out.reserve(256 + chunk.samples.size() * kBytesPerSample);
  Writer w(out);
  w.Open();
  w.Integer("bucketStartMs", chunk.bucketStartMs);
  w.Integer("driverId", chunk.driverId);
  w.Array("samples", chunk.samples, [&w](const LocalLiveTelemetrySample& s) { WriteSample(w, s); });
  w.Text("serverName", chunk.serverName);
  w.Text("sourceId", chunk.sourceId);
  w.Close();
  return out;
}

}  // namespace stintra::services
