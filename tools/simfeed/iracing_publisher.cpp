/*
 * Publishes the race model into a shared-memory mapping laid out as iRacing's telemetry mapping.
 * Create clamps the options and opens the mapping, and the constructor assigns every variable a
 * slot in one tick buffer and writes the header and variable table once. Publisher then calls
 * Write on two schedules. The tick schedule composes all variables into a private buffer with Set
 * and copies it into the next of the rotating buffers. The session schedule rebuilds the session
 * text and rewrites it only when it differs. Both schedules first fold new race events into the
 * per-car incident counts that the session text reports.
 */
#include "simfeed/iracing_publisher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "simfeed/text.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;
using iracing::kHeader;
using iracing::kVarBuf;
using iracing::kVarHeader;
using iracing::VarType;

// Used both as the tick schedule's rate and as the TickRate written into the header, so the two
// always agree.
constexpr int kTickRate = 60;
// Car slot 0 is reserved, so at most kMaxCars - 1 model cars fit the per-car arrays.
constexpr int kMaxRaceCars = static_cast<int>(iracing::kMaxCars) - 1;  // index 0 is the pace car
constexpr std::uint32_t kWarnPitLimiter = 0x10;
// Order matches the wheel order of CarSample::wheels, since WriteTick indexes both with the same
// w.
constexpr std::array<const char*, 4> kWheelPrefix{"LF", "RF", "LR", "RR"};

// Rounds n up to a multiple of a, for example AlignUp(10, 8) = 16 and AlignUp(16, 8) = 16; a must
// be nonzero.
std::size_t AlignUp(std::size_t n, std::size_t a) {
  return (n + a - 1) / a * a;
}

// Byte offset in the mapping of buffer buf's TickCount, which is 48 + 16 * buf with the layout in
// use.
std::size_t TickCountOffset(std::size_t buf) {
  return kHeader.Offset("VarBuf") + buf * kVarBuf.Size() + kVarBuf.Offset("TickCount");
}

// Any phase not listed falls through to the get-in-car state.
int SessionState(Phase phase) {
  switch (phase) {
    case Phase::kCountdown:
      return iracing::kStateParadeLaps;
    case Phase::kGreen:
    case Phase::kFullCourseYellow:
      return iracing::kStateRacing;
    case Phase::kCheckered:
      return iracing::kStateCheckered;
    case Phase::kOver:
      return iracing::kStateCoolDown;
  }
  return iracing::kStateGetInCar;
}

// A yellow sector of -1 or below means no local yellow, so green shows the yellow bit only when a
// sector is flagged.
std::uint32_t SessionFlags(const SessionSample& s) {
  switch (s.phase) {
    case Phase::kCountdown:
      return iracing::kFlagStartSet;
    case Phase::kGreen:
      return iracing::kFlagGreen | (s.yellow_sector >= 0 ? iracing::kFlagYellow : 0U);
    case Phase::kFullCourseYellow:
      return iracing::kFlagCaution | iracing::kFlagYellow;
    case Phase::kCheckered:
    case Phase::kOver:
      return iracing::kFlagCheckered;
  }
  return 0;
}

// irsdk_TrkLoc: -1 not in world, 1 in pit stall, 2 approaching pits, 3 on track.
int TrackSurface(const CarSample& s) {
  if (s.in_pit_box) return 1;
  if (s.in_pit_lane) return 2;
  return 3;
}

}  // namespace

// The car count is clamped to 1..63 before the model is built, and the optional suffix lets
// several mappings coexist. For example, tests give each test its own name. A failure to open the
// mapping is returned wrapped with the "iracing" context.
base::Result<std::unique_ptr<IRacingPublisher>> IRacingPublisher::Create(const FeedOptions& options,
                                                                         IRacingOptions iracing) {
  FeedOptions opts = options;
  opts.race.cars = std::clamp(opts.race.cars, 1, kMaxRaceCars);
  auto shm = ShmWriter::Create(std::string(iracing::kMappingName) + opts.name_suffix.value_or(""),
                               iracing::kMappingSize);
  if (!shm) return base::Fail(base::Error::Wrap("iracing", shm.error()));
  return std::unique_ptr<IRacingPublisher>(
      new IRacingPublisher(opts, std::move(iracing), std::move(*shm)));
}

// The order of the two schedule entries sets the index passed to Write, with 0 for ticks and 1 for
// session text.
IRacingPublisher::IRacingPublisher(const FeedOptions& options, IRacingOptions iracing,
                                   ShmWriter shm)
    : Publisher(options,
                {{"tick", std::chrono::nanoseconds(1s) / kTickRate}, {"session_info", 1s}}),
      iracing_(std::move(iracing)),
      shm_(std::move(shm)),
      vars_(iracing::Variables()),
      incidents_(static_cast<std::size_t>(Model().Cars()), 0) {
  // Clamped after the model exists so the player always names a real car. WriteTick and
  // SessionYaml index by it without checks.
  iracing_.player = std::clamp(iracing_.player, 0, Model().Cars() - 1);
  std::size_t at = 0;
  // Slots follow the table order, each aligned to its own element size. For example, a bool at 0
  // followed by an int puts the int at AlignUp(1, 4) = 4. An array of count n takes n consecutive
  // elements.
  for (const iracing::VarEntry& v : vars_) {
    const std::size_t size = iracing::ElementSize(v.type);
    at = AlignUp(at, size);
    slots_.emplace(v.name, Slot{at, v.type, v.count});
    at += size * static_cast<std::size_t>(v.count);
  }
  // The buffer length is rounded to 16 bytes, and each buffer is later placed on a 0x1000 stride
  // from kFirstBufOffset.
  buf_len_ = AlignUp(at, 16);
  tick_.resize(buf_len_);
  WriteHeader();
}

IRacingPublisher::~IRacingPublisher() {
  Bytes out = shm_.Data();
  // The whole Status word is zeroed, and only when the mapping is still present.
  if (!out.empty()) PublishU32(out, kHeader.Offset("Status"), 0);
}

// Every buffer's tick count starts at 0, so a reader finds no tick until the first WriteTick
// publishes one. SessionInfoUpdate starts at 0, and the first session write makes it 1.
void IRacingPublisher::WriteHeader() {
  Bytes out = shm_.Data();
  Put(out, kHeader.Offset("Version"), std::int32_t{iracing::kLayoutVersion});
  Put(out, kHeader.Offset("TickRate"), std::int32_t{kTickRate});
  Put(out, kHeader.Offset("SessionInfoUpdate"), std::int32_t{0});
  Put(out, kHeader.Offset("SessionInfoLen"), static_cast<std::int32_t>(iracing::kSessionInfoLen));
  Put(out, kHeader.Offset("SessionInfoOffset"),
      static_cast<std::int32_t>(iracing::kSessionInfoOffset));
  Put(out, kHeader.Offset("NumVars"), static_cast<std::int32_t>(vars_.size()));
  Put(out, kHeader.Offset("VarHeaderOffset"), static_cast<std::int32_t>(iracing::kVarHeaderOffset));
  Put(out, kHeader.Offset("NumBuf"), static_cast<std::int32_t>(iracing::kBufCount));
  Put(out, kHeader.Offset("BufLen"), static_cast<std::int32_t>(buf_len_));
  for (std::size_t k = 0; k < iracing::kBufCount; ++k) {
    const std::size_t entry = kHeader.Offset("VarBuf") + k * kVarBuf.Size();
    Put(out, entry + kVarBuf.Offset("TickCount"), std::int32_t{0});
    Put(out, entry + kVarBuf.Offset("BufOffset"),
        static_cast<std::int32_t>(iracing::kFirstBufOffset + k * AlignUp(buf_len_, 0x1000)));
  }
  // Each entry sits at kVarHeaderOffset plus 144 bytes per index. The slot offsets written here
  // are the ones Set uses, so writer and reader agree on where each value lives.
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    const iracing::VarEntry& v = vars_[i];
    const std::size_t at = iracing::kVarHeaderOffset + i * kVarHeader.Size();
    Put(out, at + kVarHeader.Offset("Type"), static_cast<std::int32_t>(v.type));
    Put(out, at + kVarHeader.Offset("Offset"), static_cast<std::int32_t>(slots_.at(v.name).offset));
    Put(out, at + kVarHeader.Offset("Count"), static_cast<std::int32_t>(v.count));
    Put(out, at + kVarHeader.Offset("CountAsTime"), std::uint8_t{0});
    PutText(out, at + kVarHeader.Offset("Name"), 32, v.name);
    PutText(out, at + kVarHeader.Offset("Desc"), 64, v.desc);
    PutText(out, at + kVarHeader.Offset("Unit"), 32, v.unit);
  }
  // Status is set last, after the rest of the header is in place, so a reader that sees it
  // connected finds a complete header.
  PublishU32(out, kHeader.Offset("Status"), iracing::kStatusConnected);
}

// Index 0 is the tick schedule and any other index is the session text schedule.
void IRacingPublisher::Write(std::size_t index) {
  if (index == 0) {
    WriteTick();
  } else {
    WriteSessionInfo();
  }
}

void IRacingPublisher::Set(std::string_view name, double value, int index) {
  const auto it = slots_.find(name);
  // Unknown names and out-of-range indices are dropped without error, so a name missing from the
  // table simply reads as 0 in the tick.
  if (it == slots_.end() || index < 0 || index >= it->second.count) return;
  const Slot& slot = it->second;
  // Values go into the private tick_ buffer, never straight into the mapping.
  const Bytes out{tick_};
  const std::size_t at = slot.offset + static_cast<std::size_t>(index) * ElementSize(slot.type);
  switch (slot.type) {
    case VarType::kChar:
    case VarType::kBool:
      // Booleans and chars store 1 for any nonzero value, so 0.3 becomes 1.
      Put(out, at, static_cast<std::uint8_t>(value != 0 ? 1 : 0));
      break;
    case VarType::kInt:
      // Ints are rounded to nearest, so 2.5 becomes 3 and -1 stays -1. Bit fields are converted
      // without rounding.
      Put(out, at, static_cast<std::int32_t>(std::lround(value)));
      break;
    case VarType::kBitField:
      Put(out, at, static_cast<std::uint32_t>(value));
      break;
    case VarType::kFloat:
      Put(out, at, static_cast<float>(value));
      break;
    case VarType::kDouble:
      Put(out, at, value);
      break;
  }
}

void IRacingPublisher::WriteTick() {
  CollectIncidents();
  const std::vector<CarSample> cars = SampleAll();
  const std::vector<CarTiming> timing = Model().Timing();
  const SessionSample session = Model().Session();
  const bool racing = session.phase != Phase::kCountdown;
  // Clearing the buffer makes every variable not set below read 0 rather than a stale value from
  // an earlier tick.
  std::fill(tick_.begin(), tick_.end(), std::byte{0});

  Set("SessionTime", session.time);
  // This is the count the tick will carry once published, since tick_count_ is incremented after
  // the copy.
  Set("SessionTick", tick_count_ + 1);
  // This matches the race session's SessionNum in the session text, which lists the race third
  // with index 2.
  Set("SessionNum", 2);
  Set("SessionState", SessionState(session.phase));
  Set("SessionFlags", SessionFlags(session));
  Set("SessionTimeRemain", std::max(0.0, session.end_time - session.time));
  Set("SessionLapsRemain", std::max(0, session.laps - session.leader_laps));
  Set("AirTemp", session.ambient_c);
  Set("TrackTemp", session.track_c);
  Set("TrackTempCrew", session.track_c + 0.4);
  // The wetness is scaled onto an integer from 1 to 7 for inputs from 0 to 1, so 0.5 gives 1 +
  // lround(3.0) = 4.
  Set("TrackWetness", 1 + std::lround(session.wetness * 6));
  Set("Precipitation", session.rain);

  // All 64 slots, including the pace car slot and unused slots, default to -1 for these four
  // arrays. Real cars overwrite them below.
  for (int idx = 0; idx < static_cast<int>(iracing::kMaxCars); ++idx) {
    Set("CarIdxTrackSurface", -1, idx);
    Set("CarIdxLapDistPct", -1, idx);
    Set("CarIdxLastLapTime", -1, idx);
    Set("CarIdxBestLapTime", -1, idx);
  }
  for (std::size_t i = 0; i < cars.size(); ++i) {
    const CarSample& s = cars[i];
    const CarTiming& t = timing[i];
    const int idx = CarIdx(static_cast<int>(i));
    // During the countdown Lap equals the completed laps, and once racing it is one ahead, as the
    // lap in progress.
    Set("CarIdxLap", t.laps + (racing ? 1 : 0), idx);
    Set("CarIdxLapCompleted", t.laps, idx);
    Set("CarIdxLapDistPct", s.lap_fraction, idx);
    Set("CarIdxTrackSurface", TrackSurface(s), idx);
    Set("CarIdxOnPitRoad", s.in_pit_lane ? 1 : 0, idx);
    // Positions read 0 until the countdown ends.
    Set("CarIdxPosition", racing ? t.place : 0, idx);
    Set("CarIdxClassPosition", racing ? t.class_place : 0, idx);
    Set("CarIdxF2Time", t.time_behind_leader, idx);
    Set("CarIdxEstTime", s.lap_fraction * t.estimated_lap_time, idx);
    // Lap times of 0 or less, meaning no lap yet, are published as -1.
    Set("CarIdxLastLapTime", t.last_lap > 0 ? t.last_lap : -1, idx);
    Set("CarIdxBestLapTime", t.best_lap > 0 ? t.best_lap : -1, idx);
    Set("CarIdxGear", s.gear, idx);
    Set("CarIdxRPM", s.rpm, idx);
    Set("CarIdxSteer", s.steering_wheel_rad, idx);
  }

  // Valid because the constructor clamped the player to the model's car range, and cars and timing
  // hold one entry per car.
  const std::size_t p = static_cast<std::size_t>(iracing_.player);
  const CarSample& s = cars[p];
  const CarTiming& t = timing[p];
  Set("PlayerCarIdx", CarIdx(iracing_.player));
  Set("PlayerCarPosition", racing ? t.place : 0);
  Set("IsOnTrack", !s.in_pit_box);
  Set("OnPitRoad", s.in_pit_lane);
  Set("Speed", s.speed);
  Set("RPM", s.rpm);
  Set("Gear", s.gear);
  Set("Lap", t.laps + (racing ? 1 : 0));
  Set("LapCompleted", t.laps);
  Set("LapDist", s.lap_distance);
  Set("LapDistPct", s.lap_fraction);
  Set("LapCurrentLapTime", s.lap_time_so_far);
  Set("LapLastLapTime", t.last_lap);
  Set("LapBestLapTime", t.best_lap);
  Set("LapDeltaToBestLap", s.delta_to_best);
  Set("Throttle", s.throttle);
  Set("Brake", s.brake);
  // The model's clutch value is inverted, so 0 becomes 1.
  Set("Clutch", 1.0 - s.clutch);
  Set("SteeringWheelAngle", s.steering_wheel_rad);
  Set("ThrottleRaw", s.throttle);
  Set("BrakeRaw", s.brake);
  Set("FuelLevel", s.fuel);
  Set("FuelLevelPct", s.fuel_capacity > 0 ? s.fuel / s.fuel_capacity : 0.0);
  Set("WaterTemp", s.water_temp_c);
  Set("OilTemp", s.oil_temp_c);
  Set("EngineWarnings", s.pit_limiter ? kWarnPitLimiter : 0U);
  Set("VelocityX", s.speed);
  Set("VelocityY", 0.0);
  Set("VelocityZ", s.velocity.y);
  Set("LatAccel", s.lat_accel);
  Set("LongAccel", s.long_accel);
  // The model's vertical acceleration is offset by 9.81 so that a car at rest reports gravity.
  Set("VertAccel", 9.81 + s.vert_accel);
  Set("YawRate", s.yaw_rate);
  Set("Yaw", s.yaw);
  Set("Pitch", s.pitch);
  Set("Roll", s.roll);
  for (std::size_t w = 0; w < 4; ++w) {
    const WheelSample& ws = s.wheels[w];
    const std::string prefix = kWheelPrefix[w];
    // Cold pressure is a constant. Temperatures are offset by -5, and the inner and outer wear
    // values trail the middle tread by 0.01 and 0.02, clamped to 0..1.
    Set(prefix + "coldPressure", 165.0);
    Set(prefix + "tempCL", ws.tyre_temp_c[0] - 5);
    Set(prefix + "tempCM", ws.tyre_temp_c[1] - 5);
    Set(prefix + "tempCR", ws.tyre_temp_c[2] - 5);
    Set(prefix + "wearL", std::clamp(ws.tread - 0.01, 0.0, 1.0));
    Set(prefix + "wearM", ws.tread);
    Set(prefix + "wearR", std::clamp(ws.tread - 0.02, 0.0, 1.0));
    Set(prefix + "shockDefl", ws.suspension_deflection);
    Set(prefix + "rideHeight", ws.ride_height);
    Set(prefix + "brakeLinePress", ws.brake_pressure * 60.0);
  }

  // Into the oldest buffer; its tick count moves only once the data is in place.
  Bytes out = shm_.Data();
  // The first tick goes to buffer 0 because latest_buf_ starts at the last buffer. With three
  // buffers, the ticks 1, 2, 3, 4 land in buffers 0, 1, 2, 0.
  const std::size_t next = (latest_buf_ + 1) % iracing::kBufCount;
  // This is the same offset WriteHeader advertised for buffer next.
  const std::size_t offset = iracing::kFirstBufOffset + next * AlignUp(buf_len_, 0x1000);
  std::memcpy(out.data() + offset, tick_.data(), buf_len_);
  ++tick_count_;
  PublishU32(out, TickCountOffset(next), static_cast<std::uint32_t>(tick_count_));
  latest_buf_ = next;
  Stamp(0);
}

// The text is compared in UTF-8 against the last one written. An unchanged text returns early, so
// neither the mapping nor SessionInfoUpdate moves.
void IRacingPublisher::WriteSessionInfo() {
  CollectIncidents();
  std::string text = SessionYaml(Model(), iracing_, incidents_);
  if (text == session_text_) return;
  const std::string published = ToLatin1(text);
  Bytes out = shm_.Data();
  // The text is truncated to leave room for the terminating zero within kSessionInfoLen.
  const std::size_t len = std::min(published.size(), iracing::kSessionInfoLen - 1);
  std::byte* area = out.data() + iracing::kSessionInfoOffset;
  std::memcpy(area, published.data(), len);
  // When the new text is shorter, the tail of the previous one is cleared, so nothing old remains
  // past the terminator.
  if (written_len_ > len) std::memset(area + len, 0, written_len_ - len);
  area[len] = std::byte{0};
  written_len_ = len;
  session_text_ = std::move(text);
  ++info_update_;
  // The counter is published only after the text and terminator are in place.
  PublishU32(out, kHeader.Offset("SessionInfoUpdate"), static_cast<std::uint32_t>(info_update_));
  Stamp(1);
}

// Both writers call this first, so incidents stay current whichever schedule runs.
void IRacingPublisher::CollectIncidents() {
  for (const RaceEvent& e : Model().EventsSince(event_cursor_)) {
    event_cursor_ = e.sequence;
    // A session start resets every car's count to zero before later events in the same batch are
    // counted.
    if (e.kind == EventKind::kSessionStarted) std::fill(incidents_.begin(), incidents_.end(), 0);
    if (e.kind == EventKind::kContact && e.car >= 0) {
      // Each contact adds 2 to the involved car. Events with a negative car are ignored.
      incidents_[static_cast<std::size_t>(e.car)] += 2;
    }
  }
}

}  // namespace stintra::simfeed
