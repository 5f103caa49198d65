#include "simfeed/rf2_publisher.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "simfeed/lmu_layout.h"
#include "simfeed/rng.h"
#include "simfeed/text.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;
using rf2::kExtended;
using rf2::kScoring;
using rf2::kScoringInfo;
using rf2::kTelemetry;
using rf2::kVehicleScoring;
using rf2::kVehicleTelemetry;
using rf2::kWeather;
using rf2::kWeatherControl;
using rf2::kWheel;

constexpr double kKelvin = 273.15;
constexpr char kPluginVersion[] = "3.7.15.1";
constexpr double kTelemetryPeriod = 0.02;
constexpr std::uint32_t kServerAddress = 0xCB007107;  // 203.0.113.7, a documentation address

// Writes fields of one record at a base offset.
struct At {
  Bytes out;
  std::size_t base;
  template <typename T>
  void operator()(std::size_t offset, T value) const {
    Put(out, base + offset, value);
  }
  void Vec(std::size_t offset, const Vec3d& v) const { PutF64s(out, base + offset, v.x, v.y, v.z); }
  void Text(std::size_t offset, std::size_t capacity, std::string_view text) const {
    PutText(out, base + offset, capacity, text);
  }
};

// World vector in the car's frame: +x left, +y up, +z back.
Vec3d ToLocal(const CarSample& s, const Vec3d& w) {
  auto dot = [](const Vec3d& a, const Vec3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
  return {dot(w, s.left), dot(w, s.up), -dot(w, s.forward)};
}

// Rows of the matrix whose columns are the car's axes (left, up, back) in world coordinates.
void PutOrientation(const At& at, std::size_t offset, const CarSample& s) {
  at.Vec(offset, {s.left.x, s.up.x, -s.forward.x});
  at.Vec(offset + 24, {s.left.y, s.up.y, -s.forward.y});
  at.Vec(offset + 48, {s.left.z, s.up.z, -s.forward.z});
}

Vec3d LocalAccel(const CarSample& s) {
  return {s.lat_accel, s.vert_accel, -s.long_accel};
}
Vec3d LocalRot(const CarSample& s) {
  return {0.0, s.yaw_rate, 0.0};
}

// rF2 reports a time it does not have yet as -1.
double TimeOrUnset(double t) {
  return t > 0 ? t : -1.0;
}

std::int8_t ScoringSector(int sector) {
  return static_cast<std::int8_t>(sector == 2 ? 0 : sector + 1);
}

unsigned char PitState(PitPhase p) {
  switch (p) {
    case PitPhase::kNone:
      return 0;
    case PitPhase::kEntering:
      return 2;
    case PitPhase::kStopped:
      return 3;
    case PitPhase::kExiting:
      return 4;
  }
  return 0;
}

unsigned char GamePhase(Phase p) {
  switch (p) {
    case Phase::kCountdown:
      return rf2::kCountdown;
    case Phase::kGreen:
    case Phase::kCheckered:
      return rf2::kGreenFlag;
    case Phase::kFullCourseYellow:
      return rf2::kFullCourseYellow;
    case Phase::kOver:
      return rf2::kSessionOver;
  }
  return rf2::kBeforeSession;
}

// What one car's telemetry record is made of.
struct CarRecord {
  const CarSample& s;
  const CarTiming& t;
  const Entrant& e;
  std::string_view vehicle;  // in the simulator's code page
  double impact_time = 0;
  double impact_magnitude = 0;
  Vec3d impact_pos;
  double delta_time = 0;
  bool server = false;
  double wet = 0;
};

// One car's telemetry record, at `v`, in the member layout `kVeh` (the plug-in's copy of the
// record, or the game's own).
template <const auto& kVeh>
void PutVehicleTelemetry(const At& v, const CarRecord& c) {
  const CarSample& s = c.s;
  const CarTiming& t = c.t;
  const Entrant& e = c.e;
  const bool server = c.server;
  const double wet = c.wet;
  const std::string_view track = "Simfeed Ring";
  v(kVeh.Offset("ID"), static_cast<std::int32_t>(c.e.id));
  v(kVeh.Offset("DeltaTime"), c.delta_time);
  v(kVeh.Offset("ElapsedTime"), s.time);
  v(kVeh.Offset("LapNumber"), static_cast<std::int32_t>(s.laps_completed));
  v(kVeh.Offset("LapStartET"), t.lap_start_time);
  v.Text(kVeh.Offset("VehicleName"), 64, c.vehicle);
  v.Text(kVeh.Offset("TrackName"), 64, track);
  v.Vec(kVeh.Offset("Pos"), s.pos);
  v.Vec(kVeh.Offset("LocalVel"), ToLocal(s, s.velocity));
  v.Vec(kVeh.Offset("LocalAccel"), LocalAccel(s));
  PutOrientation(v, kVeh.Offset("Ori"), s);
  v.Vec(kVeh.Offset("LocalRot"), LocalRot(s));
  v(kVeh.Offset("Gear"), static_cast<std::int32_t>(s.gear));
  v(kVeh.Offset("EngineRPM"), s.rpm);
  v(kVeh.Offset("ClutchRPM"), s.clutch > 0.5 ? e.idle_rpm : s.rpm);
  v(kVeh.Offset("UnfilteredThrottle"), s.throttle);
  v(kVeh.Offset("UnfilteredBrake"), s.brake);
  v(kVeh.Offset("UnfilteredSteering"), s.steering);
  v(kVeh.Offset("UnfilteredClutch"), s.clutch);
  v(kVeh.Offset("FilteredThrottle"), s.throttle);
  v(kVeh.Offset("FilteredBrake"), s.brake);
  v(kVeh.Offset("FilteredSteering"), s.steering);
  v(kVeh.Offset("FilteredClutch"), s.clutch);
  v(kVeh.Offset("Fuel"), s.fuel);
  v(kVeh.Offset("EngineMaxRPM"), s.max_rpm);
  v(kVeh.Offset("Headlights"), static_cast<std::uint8_t>(wet > 0.3 ? 1 : 0));
  v(kVeh.Offset("LastImpactET"), c.impact_time);
  v(kVeh.Offset("LastImpactMagnitude"), c.impact_magnitude);
  v.Vec(kVeh.Offset("LastImpactPos"), c.impact_pos);
  v(kVeh.Offset("EngineTorque"), s.engine_torque);
  const std::uint32_t sector =
      static_cast<std::uint32_t>(s.sector) | (s.in_pit_lane ? 0x80000000U : 0U);
  v(kVeh.Offset("CurrentSector"), sector);
  v(kVeh.Offset("SpeedLimiter"), static_cast<std::uint8_t>(s.pit_limiter));
  v(kVeh.Offset("MaxGears"), static_cast<std::uint8_t>(s.max_gears));
  v(kVeh.Offset("FrontTireCompoundIndex"), std::uint8_t{1});
  v(kVeh.Offset("RearTireCompoundIndex"), std::uint8_t{1});
  v(kVeh.Offset("FuelCapacity"), s.fuel_capacity);
  v(kVeh.Offset("RearFlapActivated"), static_cast<std::uint8_t>(s.throttle > 0.99 ? 1 : 0));
  v(kVeh.Offset("RearFlapLegalStatus"), std::uint8_t{2});
  v(kVeh.Offset("IgnitionStarter"), std::uint8_t{1});
  v.Text(kVeh.Offset("FrontTireCompoundName"), 18, "Medium");
  v.Text(kVeh.Offset("RearTireCompoundName"), 18, "Medium");
  v(kVeh.Offset("SpeedLimiterAvailable"), std::uint8_t{1});
  v(kVeh.Offset("VisualSteeringWheelRange"), 540.0F);
  v(kVeh.Offset("RearBrakeBias"), 1.0 - s.brake_bias);
  v(kVeh.Offset("TurboBoostPressure"), e.class_index == 2 ? 100000.0 + 80000.0 * s.throttle : 0.0);
  v(kVeh.Offset("PhysicalSteeringWheelRange"), 540.0F);
  v(kVeh.Offset("BatteryChargeFraction"), s.battery);
  if (!server) {
    v(kVeh.Offset("EngineWaterTemp"), s.water_temp_c);
    v(kVeh.Offset("EngineOilTemp"), s.oil_temp_c);
    v(kVeh.Offset("Front3rdDeflection"), s.wheels[0].suspension_deflection * 0.5);
    v(kVeh.Offset("Rear3rdDeflection"), s.wheels[2].suspension_deflection * 0.5);
    v(kVeh.Offset("FrontWingHeight"), s.wheels[0].ride_height + 0.02);
    v(kVeh.Offset("FrontRideHeight"), s.wheels[0].ride_height);
    v(kVeh.Offset("RearRideHeight"), s.wheels[2].ride_height);
    const double q = 0.5 * 1.2 * s.speed * s.speed;
    v(kVeh.Offset("Drag"), q * 0.9);
    v(kVeh.Offset("FrontDownforce"), q * 3.2 * 0.45);
    v(kVeh.Offset("RearDownforce"), q * 3.2 * 0.55);
    if (e.class_index == 0) {
      const bool deploying = s.throttle > 0.6 && s.speed > 33.0;
      const bool harvesting = s.brake > 0.1;
      v(kVeh.Offset("ElectricBoostMotorTorque"), deploying ? 180.0 : 0.0);
      v(kVeh.Offset("ElectricBoostMotorRPM"), deploying ? s.rpm * 1.4 : 0.0);
      v(kVeh.Offset("ElectricBoostMotorTemperature"), 55.0 + 10 * s.battery);
      v(kVeh.Offset("ElectricBoostWaterTemperature"), 45.0);
      v(kVeh.Offset("ElectricBoostMotorState"),
        static_cast<std::uint8_t>(deploying ? 2 : (harvesting ? 3 : 1)));
    }
  }
  for (std::size_t w = 0; w < 4; ++w) {
    const WheelSample& ws = s.wheels[w];
    const At wheel{v.out, v.base + kVeh.Offset("Wheels") + w * kWheel.Size()};
    wheel(kWheel.Offset("SuspensionDeflection"), ws.suspension_deflection);
    wheel(kWheel.Offset("RideHeight"), ws.ride_height);
    wheel(kWheel.Offset("SuspForce"), ws.suspension_force);
    wheel(kWheel.Offset("BrakeTemp"), ws.brake_temp_c);
    wheel(kWheel.Offset("BrakePressure"), ws.brake_pressure);
    wheel(kWheel.Offset("Rotation"), ws.rotation);
    wheel(kWheel.Offset("Wear"), ws.tread);
    // Surface 0 is dry tarmac, 1 wet.
    wheel(kWheel.Offset("SurfaceType"), static_cast<std::uint8_t>(wet > 0.3 ? 1 : 0));
    wheel(kWheel.Offset("VerticalTireDeflection"), ws.load / 250000.0);
    if (server) continue;
    wheel(kWheel.Offset("LateralPatchVel"), ws.lateral_force / 4000.0);
    wheel(kWheel.Offset("LongitudinalPatchVel"), ws.longitudinal_force / 4000.0);
    wheel(kWheel.Offset("LateralGroundVel"), s.speed * 0.01);
    wheel(kWheel.Offset("LongitudinalGroundVel"), -s.speed);
    wheel(kWheel.Offset("Camber"), ws.camber_rad);
    wheel(kWheel.Offset("LateralForce"), ws.lateral_force);
    wheel(kWheel.Offset("LongitudinalForce"), ws.longitudinal_force);
    wheel(kWheel.Offset("TireLoad"), ws.load);
    wheel(kWheel.Offset("GripFract"), ws.grip);
    wheel(kWheel.Offset("Pressure"), ws.pressure_kpa);
    for (std::size_t k = 0; k < 3; ++k) {
      wheel(kWheel.Offset("Temperature") + 8 * k, ws.tyre_temp_c[k] + kKelvin);
      wheel(kWheel.Offset("TireInnerLayerTemperature") + 8 * k, ws.carcass_temp_c + 3 + kKelvin);
    }
    PutText(v.out, wheel.base + kWheel.Offset("TerrainName"), 16, s.in_pit_lane ? "PITLANE" : "ROAD");
    wheel(kWheel.Offset("WheelYLocation"), -0.33 + ws.suspension_deflection);
    wheel(kWheel.Offset("Toe"), w < 2 ? -0.002 : 0.003);
    wheel(kWheel.Offset("TireCarcassTemperature"), ws.carcass_temp_c + kKelvin);
  }
}

}  // namespace

base::Result<std::unique_ptr<Rf2Publisher>> Rf2Publisher::Create(const FeedOptions& options,
                                                                 Rf2Options rf2) {
  FeedOptions opts = options;
  // The game maps "LMU_Data" under that one name; the plug-in suffixes its process id.
  if (!opts.name_suffix) opts.name_suffix = rf2.lmu_data ? "" : std::to_string(::getpid());
  std::vector<std::pair<const char*, std::size_t>> table{{
      {rf2::kTelemetryName, kTelemetry.Size()},
      {rf2::kScoringName, kScoring.Size()},
      {rf2::kExtendedName, kExtended.Size()},
      {rf2::kWeatherName, kWeather.Size()},
  }};
  if (rf2.lmu_data) {
    table = {{lmu::kDataName, lmu::kObject.Size()}, {lmu::kLockName, lmu::kLock.Size()}};
  }
  std::vector<Mapped> buffers;
  for (const auto& [name, size] : table) {
    auto shm = ShmWriter::Create(std::string(name) + *opts.name_suffix, size);
    if (!shm) return base::Fail(base::Error::Wrap(rf2.lmu_data ? "lmu" : "rf2", shm.error()));
    buffers.push_back(Mapped{std::move(*shm), std::vector<std::byte>(size), {}});
  }
  rf2.torn_every = std::max(rf2.torn_every, 1);
  rf2.torn_hold = std::max(rf2.torn_hold, 0);
  rf2.torn_hold_time = std::max(rf2.torn_hold_time, base::Duration::zero());
  if (rf2.torn_writes && rf2.torn_hold_time > base::Duration::zero()) {
    Rng phase(opts.race.seed ^ 0x746f726eULL);
    for (Mapped& m : buffers) {
      m.w.writes = phase.Below(static_cast<std::uint64_t>(rf2.torn_every));
    }
  }
  const bool lmu = rf2.lmu_data;
  auto publisher =
      std::unique_ptr<Rf2Publisher>(new Rf2Publisher(opts, std::move(rf2), std::move(buffers)));
  if (lmu) publisher->StartLmu();
  return publisher;
}

Rf2Publisher::Rf2Publisher(const FeedOptions& options, Rf2Options rf2, std::vector<Mapped> buffers)
    : Publisher(options, rf2.lmu_data
                             ? std::vector<StreamPlan>{{"telemetry", 20ms}, {"scoring", 200ms}}
                             : std::vector<StreamPlan>{{"telemetry", 20ms},
                                                       {"scoring", 200ms},
                                                       {"extended", 200ms},
                                                       {"weather", 1s}}),
      rf2_(std::move(rf2)),
      buffers_(std::move(buffers)),
      impacts_(static_cast<std::size_t>(Model().Cars())) {
  rf2_.player = std::clamp(rf2_.player, 0, Model().Cars() - 1);
  for (const Entrant& e : Model().Entrants()) {
    texts_.push_back(
        {ToLatin1(e.name), ToLatin1(e.vehicle), ToLatin1(e.car_class), ToLatin1(e.team)});
  }
}

std::vector<std::string> Rf2Publisher::Names() const {
  std::vector<std::string> names;
  for (const Mapped& m : buffers_) {
    names.push_back(m.shm.Name());
  }
  return names;
}

bool Rf2Publisher::ServerMode() const {
  return rf2_.game_mode == rf2::GameMode::kServer ||
         rf2_.game_mode == rf2::GameMode::kServerAndClient;
}

void Rf2Publisher::Write(std::size_t index) {
  if (rf2_.lmu_data) {
    WriteLmu(index);
    return;
  }
  const auto buffer = static_cast<Buffer>(index);
  Mapped& m = buffers_[index];
  if (m.w.pending && HoldingTornWrite(m.w)) {
    --m.w.hold_left;  // still in the middle of the torn write
    return;
  }
  CollectImpacts();
  const SessionSample session = Model().Session();
  const std::vector<CarTiming> timing = Model().Timing();
  Bytes scratch{m.scratch};
  std::size_t used = 0;
  switch (buffer) {
    case Buffer::kTelemetry:
      used = RenderTelemetry(scratch, SampleAll(), timing);
      break;
    case Buffer::kScoring:
      used = RenderScoring(scratch, kScoring.Offset("ScoringInfo"), kScoring.Offset("Vehicles"),
                           SampleAll(), timing, session);
      Put(scratch, kScoring.Offset("BytesUpdatedHint"), static_cast<std::int32_t>(used));
      break;
    case Buffer::kExtended:
      used = RenderExtended(scratch, session, timing);
      break;
    case Buffer::kWeather:
      used = RenderWeather(scratch, session);
      break;
  }
  if (Commit(buffer, used)) Stamp(index);
}

bool Rf2Publisher::Commit(Buffer buffer, std::size_t used) {
  constexpr std::size_t kBody = 8;  // the body starts after the two counters
  Mapped& m = buffers_[static_cast<std::size_t>(buffer)];
  const Bytes live = m.shm.Data();
  auto copy = [&](std::size_t end) {
    std::memcpy(live.data() + kBody, m.scratch.data() + kBody, end - kBody);
  };
  if (m.w.pending) {
    copy(used);
    std::atomic_thread_fence(std::memory_order_release);
    PublishU32(live, 4, m.w.version);
    m.w.pending = false;
    return true;
  }
  ++m.w.version;
  PublishU32(live, 0, m.w.version);
  std::atomic_thread_fence(std::memory_order_release);
  if (TearThisWrite(m.w)) {
    copy(kBody + (used - kBody) / 2);
    StampTorn(static_cast<std::size_t>(buffer));
    return false;
  }
  copy(used);
  std::atomic_thread_fence(std::memory_order_release);
  PublishU32(live, 4, m.w.version);
  return true;
}

bool Rf2Publisher::HoldingTornWrite(const WriteState& w) const {
  if (rf2_.torn_hold_time > base::Duration::zero()) return Elapsed() < w.finish_at;
  return w.hold_left > 0;
}

bool Rf2Publisher::TearThisWrite(WriteState& w) const {
  ++w.writes;
  if (!rf2_.torn_writes || w.writes % static_cast<std::uint64_t>(rf2_.torn_every) != 0) {
    return false;
  }
  w.pending = true;
  w.hold_left = rf2_.torn_hold;
  w.finish_at = Elapsed() + rf2_.torn_hold_time;
  return true;
}

Rf2Publisher::WriteState& Rf2Publisher::StreamWrite(std::size_t index) {
  return rf2_.lmu_data ? lmu_writes_[index] : buffers_[index].w;
}

void Rf2Publisher::Poll() {
  if (rf2_.torn_hold_time <= base::Duration::zero()) return;
  const std::size_t streams = rf2_.lmu_data ? lmu_writes_.size() : buffers_.size();
  for (std::size_t i = 0; i < streams; ++i) {
    if (StreamWrite(i).pending && !HoldingTornWrite(StreamWrite(i))) Write(i);
  }
}

base::Duration Rf2Publisher::PollPeriod() const {
  const base::Duration period = Publisher::PollPeriod();
  if (!rf2_.torn_writes || rf2_.torn_hold_time <= base::Duration::zero()) return period;
  return std::min(period, rf2_.torn_hold_time);
}

void Rf2Publisher::CollectImpacts() {
  for (const RaceEvent& e : Model().EventsSince(event_cursor_)) {
    event_cursor_ = e.sequence;
    if (e.kind == EventKind::kSessionStarted) {
      std::fill(impacts_.begin(), impacts_.end(), Impact{});
    } else if (e.kind == EventKind::kContact && e.car >= 0) {
      const CarSample s = Model().Sample(e.car, FeedTime());
      impacts_[static_cast<std::size_t>(e.car)] = {
          e.time, e.impact_speed * 400.0, {s.pos.x + 0.8, s.pos.y + 0.3, s.pos.z}};
    }
  }
}

std::size_t Rf2Publisher::RenderTelemetry(Bytes out, const std::vector<CarSample>& cars,
                                          const std::vector<CarTiming>& timing) {
  const auto n = static_cast<std::int32_t>(cars.size());
  const std::size_t used = kTelemetry.Offset("Vehicles") + cars.size() * kVehicleTelemetry.Size();
  Put(out, kTelemetry.Offset("BytesUpdatedHint"), static_cast<std::int32_t>(used));
  Put(out, kTelemetry.Offset("NumVehicles"), n);
  for (std::size_t i = 0; i < cars.size(); ++i) {
    PutCar<kVehicleTelemetry>(out, kTelemetry.Offset("Vehicles") + i * kVehicleTelemetry.Size(), i,
                              cars[i], timing[i]);
  }
  return used;
}

template <const auto& kVeh>
void Rf2Publisher::PutCar(Bytes out, std::size_t at, std::size_t car, const CarSample& s,
                          const CarTiming& t) const {
  const Impact& impact = impacts_[car];
  PutVehicleTelemetry<kVeh>(At{out, at},
                            CarRecord{.s = s,
                                      .t = t,
                                      .e = Model().Entrants()[car],
                                      .vehicle = texts_[car].vehicle,
                                      .impact_time = impact.time,
                                      .impact_magnitude = impact.magnitude,
                                      .impact_pos = impact.pos,
                                      .delta_time = kTelemetryPeriod * Options().time_scale,
                                      .server = ServerMode(),
                                      .wet = Model().Session().wetness});
}

std::size_t Rf2Publisher::RenderScoring(Bytes out, std::size_t info_at, std::size_t vehicles_at,
                                        const std::vector<CarSample>& cars,
                                        const std::vector<CarTiming>& timing,
                                        const SessionSample& session) {
  const Track& track = Model().GetTrack();
  const std::size_t used = vehicles_at + cars.size() * kVehicleScoring.Size();

  const bool fcy = session.phase == Phase::kFullCourseYellow;
  if (fcy && yellow_since_ < 0) yellow_since_ = session.time;
  if (!fcy) yellow_since_ = -1;
  const bool dedicated = rf2_.game_mode == rf2::GameMode::kServer;
  const std::string player =
      dedicated ? std::string() : texts_[static_cast<std::size_t>(rf2_.player)].driver;

  const At info{out, info_at};
  info.Text(kScoringInfo.Offset("TrackName"), 64, "Simfeed Ring");
  info(kScoringInfo.Offset("Session"), std::int32_t{10});  // first race session
  info(kScoringInfo.Offset("CurrentET"), session.time);
  info(kScoringInfo.Offset("EndET"), session.end_time);
  info(kScoringInfo.Offset("MaxLaps"), static_cast<std::int32_t>(session.laps));
  info(kScoringInfo.Offset("LapDist"), track.Length());
  info(kScoringInfo.Offset("NumVehicles"), static_cast<std::int32_t>(cars.size()));
  info(kScoringInfo.Offset("GamePhase"), GamePhase(session.phase));
  std::int8_t yellow_state = 0;
  if (fcy) yellow_state = session.time - yellow_since_ < 30.0 ? 2 : 4;  // pits closed, then open
  info(kScoringInfo.Offset("YellowFlagState"), yellow_state);
  for (std::size_t k = 0; k < 3; ++k) {
    const bool yellow = fcy || session.yellow_sector == static_cast<int>(k);
    info(kScoringInfo.Offset("SectorFlag") + k, static_cast<std::int8_t>(yellow ? 1 : 11));
  }
  const double to_green = session.green_time - session.time;
  const int lights =
      session.phase == Phase::kCountdown ? std::clamp(6 - static_cast<int>(to_green), 0, 5) : 0;
  info(kScoringInfo.Offset("StartLight"), static_cast<std::uint8_t>(lights));
  info(kScoringInfo.Offset("NumRedLights"), std::uint8_t{5});
  info(kScoringInfo.Offset("InRealtime"), static_cast<std::uint8_t>(dedicated ? 0 : 1));
  info.Text(kScoringInfo.Offset("PlayerName"), 32, player);
  info.Text(kScoringInfo.Offset("PlrFileName"), 64, dedicated ? "" : "player");
  info(kScoringInfo.Offset("DarkCloud"), session.cloudiness);
  info(kScoringInfo.Offset("Raining"), session.rain);
  info(kScoringInfo.Offset("AmbientTemp"), session.ambient_c);
  info(kScoringInfo.Offset("TrackTemp"), session.track_c);
  info.Vec(kScoringInfo.Offset("Wind"), {session.wind_speed * 0.6, 0.0, session.wind_speed * 0.8});
  info(kScoringInfo.Offset("MinPathWetness"), session.wetness * 0.8);
  info(kScoringInfo.Offset("MaxPathWetness"), session.wetness * 1.1);
  info(kScoringInfo.Offset("AvgPathWetness"), session.wetness);
  info(kScoringInfo.Offset("GameMode"), static_cast<std::uint8_t>(rf2_.game_mode));
  if (rf2_.game_mode != rf2::GameMode::kSinglePlayer) {
    info(kScoringInfo.Offset("ServerPort"), rf2_.server_port);
    info(kScoringInfo.Offset("ServerPublicIP"), kServerAddress);
    info(kScoringInfo.Offset("MaxPlayers"), static_cast<std::int32_t>(rf2::kMaxVehicles));
    info.Text(kScoringInfo.Offset("ServerName"), 32, ToLatin1(rf2_.server_name));
  }
  info(kScoringInfo.Offset("StartET"), static_cast<float>(session.green_time));

  for (std::size_t i = 0; i < cars.size(); ++i) {
    const CarSample& s = cars[i];
    const CarTiming& t = timing[i];
    const Entrant& e = Model().Entrants()[i];
    const bool is_player = !dedicated && static_cast<int>(i) == rf2_.player;
    const At v{out, vehicles_at + i * kVehicleScoring.Size()};
    v(kVehicleScoring.Offset("ID"), static_cast<std::int32_t>(e.id));
    v.Text(kVehicleScoring.Offset("DriverName"), 32, texts_[i].driver);
    v.Text(kVehicleScoring.Offset("VehicleName"), 64, texts_[i].vehicle);
    v(kVehicleScoring.Offset("TotalLaps"), static_cast<std::int16_t>(t.laps));
    v(kVehicleScoring.Offset("Sector"), ScoringSector(t.sector));
    v(kVehicleScoring.Offset("FinishStatus"),
      static_cast<std::int8_t>(t.finish == FinishState::kFinished ? 1 : 0));
    v(kVehicleScoring.Offset("LapDist"), s.lap_distance);
    v(kVehicleScoring.Offset("TrackEdge"), 7.5);
    v(kVehicleScoring.Offset("BestSector1"), TimeOrUnset(t.best_sector1));
    v(kVehicleScoring.Offset("BestSector2"), TimeOrUnset(t.best_sector2));
    v(kVehicleScoring.Offset("BestLapTime"), TimeOrUnset(t.best_lap));
    v(kVehicleScoring.Offset("LastSector1"), TimeOrUnset(t.last_sector1));
    v(kVehicleScoring.Offset("LastSector2"), TimeOrUnset(t.last_sector2));
    v(kVehicleScoring.Offset("LastLapTime"), TimeOrUnset(t.last_lap));
    v(kVehicleScoring.Offset("CurSector1"), TimeOrUnset(t.cur_sector1));
    v(kVehicleScoring.Offset("CurSector2"), TimeOrUnset(t.cur_sector2));
    v(kVehicleScoring.Offset("NumPitstops"), static_cast<std::int16_t>(t.pit_stops));
    v(kVehicleScoring.Offset("IsPlayer"), static_cast<std::uint8_t>(is_player));
    const std::int8_t control =
        is_player ? 0 : (rf2_.game_mode == rf2::GameMode::kSinglePlayer ? 1 : 2);
    v(kVehicleScoring.Offset("Control"), control);
    v(kVehicleScoring.Offset("InPits"), static_cast<std::uint8_t>(t.in_pit_lane));
    v(kVehicleScoring.Offset("Place"), static_cast<std::uint8_t>(t.place));
    v.Text(kVehicleScoring.Offset("VehicleClass"), 32, texts_[i].car_class);
    v(kVehicleScoring.Offset("TimeBehindNext"), t.time_behind_next);
    v(kVehicleScoring.Offset("LapsBehindNext"), static_cast<std::int32_t>(t.laps_behind_next));
    v(kVehicleScoring.Offset("TimeBehindLeader"), t.time_behind_leader);
    v(kVehicleScoring.Offset("LapsBehindLeader"), static_cast<std::int32_t>(t.laps_behind_leader));
    v(kVehicleScoring.Offset("LapStartET"), t.lap_start_time);
    v.Vec(kVehicleScoring.Offset("Pos"), s.pos);
    v.Vec(kVehicleScoring.Offset("LocalVel"), ToLocal(s, s.velocity));
    v.Vec(kVehicleScoring.Offset("LocalAccel"), LocalAccel(s));
    PutOrientation(v, kVehicleScoring.Offset("Ori"), s);
    v.Vec(kVehicleScoring.Offset("LocalRot"), LocalRot(s));
    v(kVehicleScoring.Offset("PitState"), PitState(t.pit));
    v(kVehicleScoring.Offset("ServerScored"), std::uint8_t{1});
    v(kVehicleScoring.Offset("IndividualPhase"), GamePhase(session.phase));
    v(kVehicleScoring.Offset("Qualification"), static_cast<std::int32_t>(t.grid_slot + 1));
    v(kVehicleScoring.Offset("TimeIntoLap"), std::max(0.0, session.time - t.lap_start_time));
    v(kVehicleScoring.Offset("EstimatedLapTime"), t.estimated_lap_time);
    v.Text(kVehicleScoring.Offset("PitGroup"), 24, texts_[i].team);
    const bool under_yellow = fcy || session.yellow_sector == t.sector;
    v(kVehicleScoring.Offset("UnderYellow"), static_cast<std::uint8_t>(under_yellow));
    v(kVehicleScoring.Offset("CountLapFlag"), std::uint8_t{2});
    v(kVehicleScoring.Offset("InGarageStall"), std::uint8_t{0});
    v(kVehicleScoring.Offset("PitLapDist"), static_cast<float>(track.PitEntry()));
    v(kVehicleScoring.Offset("BestLapSector1"), static_cast<float>(TimeOrUnset(t.best_sector1)));
    v(kVehicleScoring.Offset("BestLapSector2"), static_cast<float>(TimeOrUnset(t.best_sector2)));
  }
  return used;
}

std::size_t Rf2Publisher::RenderExtended(Bytes out, const SessionSample& session,
                                         const std::vector<CarTiming>& timing) {
  PutText(out, kExtended.Offset("Version"), 12, kPluginVersion);
  Put(out, kExtended.Offset("Is64Bit"), std::uint8_t{1});
  const std::size_t physics = kExtended.Offset("Physics");
  Put(out, physics + rf2::kPhysicsOptions.Offset("TractionControl"), std::uint8_t{1});
  Put(out, physics + rf2::kPhysicsOptions.Offset("AntiLockBrakes"), std::uint8_t{1});
  Put(out, physics + rf2::kPhysicsOptions.Offset("FuelMult"), std::uint8_t{1});
  Put(out, physics + rf2::kPhysicsOptions.Offset("TireMult"), std::uint8_t{1});
  Put(out, physics + rf2::kPhysicsOptions.Offset("MechFail"), std::uint8_t{1});
  Put(out, kExtended.Offset("InRealtimeFC"), std::uint8_t{1});
  Put(out, kExtended.Offset("MultimediaThreadStarted"), std::uint8_t{1});
  Put(out, kExtended.Offset("SimulationThreadStarted"), std::uint8_t{1});
  const bool started = session.phase != Phase::kCountdown;
  Put(out, kExtended.Offset("SessionStarted"), static_cast<std::uint8_t>(started));
  // Ticks are the plug-in's 100 ns clock; start-of-session stamps are what matter to readers.
  const auto ticks = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(GetClock().Now().time_since_epoch())
          .count() /
      100);
  if (!started) session_started_ticks_ = 0;
  if (started && session_started_ticks_ == 0) session_started_ticks_ = ticks;
  Put(out, kExtended.Offset("TicksSessionStarted"), session_started_ticks_);
  const std::size_t capture = kExtended.Offset("SessionTransitionCapture");
  Put(out, capture + rf2::kSessionTransitionCapture.Offset("GamePhase"), GamePhase(session.phase));
  Put(out, capture + rf2::kSessionTransitionCapture.Offset("Session"), std::int32_t{10});
  Put(out, capture + rf2::kSessionTransitionCapture.Offset("NumScoringVehicles"),
      static_cast<std::int32_t>(timing.size()));
  for (std::size_t i = 0; i < timing.size(); ++i) {
    const std::size_t entry = capture + rf2::kSessionTransitionCapture.Offset("ScoringVehicles") +
                              i * rf2::kVehScoringCapture.Size();
    Put(out, entry + rf2::kVehScoringCapture.Offset("ID"), static_cast<std::int32_t>(i));
    Put(out, entry + rf2::kVehScoringCapture.Offset("Place"),
        static_cast<std::uint8_t>(timing[i].place));
  }
  Put(out, kExtended.Offset("DirectMemoryAccessEnabled"), std::uint8_t{0});
  std::string_view status;
  switch (session.phase) {
    case Phase::kCountdown:
      status = "Race about to start";
      break;
    case Phase::kGreen:
      status = session.yellow_sector >= 0 ? "Local yellow" : "Race under way";
      break;
    case Phase::kFullCourseYellow:
      status = "Full course yellow";
      break;
    case Phase::kCheckered:
      status = "Checkered flag";
      break;
    case Phase::kOver:
      status = "Race over";
      break;
  }
  PutText(out, kExtended.Offset("StatusMessage"), rf2::kStatusMessageLen, status);
  Put(out, kExtended.Offset("TicksStatusMessageUpdated"), ticks);
  Put(out, kExtended.Offset("CurrentPitSpeedLimit"), static_cast<float>(Track::kPitSpeedLimit));
  return kExtended.Size();
}

std::size_t Rf2Publisher::RenderWeather(Bytes out, const SessionSample& session) {
  Put(out, kWeather.Offset("TrackNodeSize"), 50.0);
  const std::size_t info = kWeather.Offset("WeatherInfo");
  Put(out, info + kWeatherControl.Offset("ET"), session.time);
  // A 3 x 3 grid over the circuit; the shower is heavier on one side.
  for (std::size_t k = 0; k < 9; ++k) {
    const double share = 0.8 + 0.05 * static_cast<double>(k);
    Put(out, info + kWeatherControl.Offset("Raining") + 8 * k, std::min(1.0, session.rain * share));
  }
  Put(out, info + kWeatherControl.Offset("Cloudiness"), session.cloudiness);
  Put(out, info + kWeatherControl.Offset("AmbientTempK"), session.ambient_c + kKelvin);
  Put(out, info + kWeatherControl.Offset("WindMaxSpeed"), session.wind_speed * 1.5);
  return kWeather.Size();
}

// ---------------------------------------------------------------------------------------------
// Le Mans Ultimate's own interface: one mapping, the game's lock around every write, and an
// event counter per kind of update that moves once the update is complete.

namespace {

constexpr std::size_t kLmuGameVersion = 1130;

std::size_t EventAt(std::size_t event) {
  return lmu::kObject.Offset("Generic") + lmu::kGeneric.Offset("Events") + 4 * event;
}

}  // namespace

void Rf2Publisher::StartLmu() {
  for (std::size_t i = 0; i < lmu_writes_.size(); ++i) {
    lmu_writes_[i].writes = buffers_[i].w.writes;  // the torn phase drawn for this stream
  }
  const Bytes live = buffers_[0].shm.Data();
  for (std::size_t event : {lmu::kEnter, lmu::kStartup, lmu::kInitApplication, lmu::kLoad,
                            lmu::kStartSession, lmu::kEnterRealtime, lmu::kSetEnvironment}) {
    PublishU32(live, EventAt(event), 1);
  }
  const std::size_t generic = lmu::kObject.Offset("Generic");
  Put(live, generic + lmu::kGeneric.Offset("GameVersion"),
      static_cast<std::int32_t>(kLmuGameVersion));
  const std::size_t paths = lmu::kObject.Offset("Paths");
  PutText(live, paths + lmu::kPaths.Offset("UserData"), lmu::kMaxPath, "C:\\LMU\\UserData\\");
  PutText(live, paths + lmu::kPaths.Offset("PlayerProfile"), lmu::kMaxPath,
          "C:\\LMU\\UserData\\player\\");
}

void Rf2Publisher::WriteLmu(std::size_t index) {
  WriteState& w = lmu_writes_[index];
  if (w.pending && HoldingTornWrite(w)) {
    --w.hold_left;  // still in the middle of the torn write
    return;
  }
  CollectImpacts();
  std::vector<CarSample> cars = SampleAll();
  std::vector<CarTiming> timing = Model().Timing();
  // The game has room for 104 cars.
  cars.resize(std::min(cars.size(), lmu::kMaxVehicles));
  timing.resize(cars.size());
  Bytes scratch{buffers_[0].scratch};
  std::size_t from = 0;
  std::size_t to = 0;
  if (index == 0) {
    from = lmu::kObject.Offset("Telemetry");
    to = RenderLmuTelemetry(scratch, cars, timing);
  } else {
    const std::size_t scoring = lmu::kObject.Offset("Scoring");
    from = scoring;
    to = RenderScoring(scratch, scoring + lmu::kScoringData.Offset("ScoringInfo"),
                       scoring + lmu::kScoringData.Offset("VehScoringInfo"), cars, timing,
                       Model().Session());
  }
  if (CommitLmu(index, from, to)) Stamp(index);
}

bool Rf2Publisher::CommitLmu(std::size_t index, std::size_t from, std::size_t to) {
  WriteState& w = lmu_writes_[index];
  const Bytes live = buffers_[0].shm.Data();
  const Bytes lock = buffers_[1].shm.Data();
  const std::size_t busy = lmu::kLock.Offset("Busy");
  const std::size_t event = index == 0 ? lmu::kUpdateTelemetry : lmu::kUpdateScoring;
  auto copy = [&](std::size_t end) {
    std::memcpy(live.data() + from, buffers_[0].scratch.data() + from, end - from);
  };
  auto finish = [&] {
    copy(to);
    std::atomic_thread_fence(std::memory_order_release);
    PublishU32(live, EventAt(event), ++w.version);
    w.pending = false;
    const bool held = std::any_of(lmu_writes_.begin(), lmu_writes_.end(),
                                  [](const WriteState& s) { return s.pending; });
    PublishU32(lock, busy, held ? 1 : 0);
  };
  if (w.pending) {
    finish();
    return true;
  }
  PublishU32(lock, busy, 1);
  std::atomic_thread_fence(std::memory_order_release);
  if (TearThisWrite(w)) {
    copy(from + (to - from) / 2);
    StampTorn(index);
    return false;
  }
  finish();
  return true;
}

std::size_t Rf2Publisher::RenderLmuTelemetry(Bytes out, const std::vector<CarSample>& cars,
                                             const std::vector<CarTiming>& timing) {
  const std::size_t block = lmu::kObject.Offset("Telemetry");
  const std::size_t records = block + lmu::kTelemetryData.Offset("TelemInfo");
  const std::size_t n = cars.size();
  const bool dedicated = rf2_.game_mode == rf2::GameMode::kServer;
  // The game lists its telemetry in an order of its own: here the reverse of scoring's.
  auto slot = [n](std::size_t car) { return n - 1 - car; };
  Put(out, block + lmu::kTelemetryData.Offset("ActiveVehicles"), static_cast<std::uint8_t>(n));
  const auto player = static_cast<std::size_t>(rf2_.player);
  Put(out, block + lmu::kTelemetryData.Offset("PlayerVehicleIdx"),
      static_cast<std::uint8_t>(player < n ? slot(player) : 0));
  Put(out, block + lmu::kTelemetryData.Offset("PlayerHasVehicle"),
      static_cast<std::uint8_t>(!dedicated && player < n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = records + slot(i) * lmu::kVehicleTelemetry.Size();
    PutCar<lmu::kVehicleTelemetry>(out, at, i, cars[i], timing[i]);
    const double best = timing[i].best_lap;
    const double into = cars[i].time - timing[i].lap_start_time;
    Put(out, at + lmu::kVehicleTelemetry.Offset("DeltaBest"),
        best > 0 ? into - best * cars[i].lap_distance / Model().GetTrack().Length() : 0.0);
  }
  return records + n * lmu::kVehicleTelemetry.Size();
}

}  // namespace stintra::simfeed
