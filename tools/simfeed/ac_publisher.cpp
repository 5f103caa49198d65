#include "simfeed/ac_publisher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "simfeed/ac_layout.h"
#include "simfeed/text.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;
using ac::kGraphics;
using ac::kPhysics;
using ac::kStatic;

constexpr double kGravity = 9.81;
constexpr double kKpaPerPsi = 6.894757;

void PutF32s(Bytes out, std::size_t offset, std::initializer_list<double> values) {
  for (double v : values) {
    Put(out, offset, static_cast<float>(v));
    offset += 4;
  }
}

void PutWide(Bytes out, std::size_t offset, std::size_t units, std::string_view utf8) {
  PutUtf16(out, offset, units, ToUtf16(utf8));
}

// Lap times as the HUD shows them, "1:23:456".
std::string LapText(double seconds) {
  if (seconds <= 0) return "-:--:---";
  const auto ms = static_cast<long long>(std::llround(seconds * 1000));
  return fmt::format("{}:{:02}:{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

std::int32_t Millis(double seconds) {
  return seconds > 0 ? static_cast<std::int32_t>(std::llround(seconds * 1000)) : 0;
}

}  // namespace

base::Result<std::unique_ptr<AcPublisher>> AcPublisher::Create(const FeedOptions& options,
                                                               AcOptions ac) {
  const std::string suffix = options.name_suffix.value_or("");
  const std::array<std::pair<const char*, std::size_t>, 3> table{{
      {ac::kPhysicsName, kPhysics.Size()},
      {ac::kGraphicsName, kGraphics.Size()},
      {ac::kStaticName, kStatic.Size()},
  }};
  std::vector<ShmWriter> pages;
  for (const auto& [name, size] : table) {
    auto shm = ShmWriter::Create(std::string(name) + suffix, size);
    if (!shm) return base::Fail(base::Error::Wrap("ac", shm.error()));
    pages.push_back(std::move(*shm));
  }
  return std::unique_ptr<AcPublisher>(new AcPublisher(options, ac, std::move(pages)));
}

AcPublisher::AcPublisher(const FeedOptions& options, AcOptions ac, std::vector<ShmWriter> pages)
    : Publisher(
          options,
          {{"physics", 3ms}, {"graphics", std::chrono::nanoseconds(1s) / 60}, {"static", 1s}}),
      ac_(ac),
      pages_(std::move(pages)) {
  ac_.player = std::clamp(ac_.player, 0, Model().Cars() - 1);
}

AcPublisher::~AcPublisher() {
  Bytes graphics = pages_[static_cast<std::size_t>(Page::kGraphics)].Data();
  if (!graphics.empty()) Put(graphics, kGraphics.Offset("Status"), std::int32_t{ac::kOff});
}

std::vector<std::string> AcPublisher::Names() const {
  std::vector<std::string> names;
  for (const ShmWriter& p : pages_) {
    names.push_back(p.Name());
  }
  return names;
}

void AcPublisher::Write(std::size_t index) {
  switch (static_cast<Page>(index)) {
    case Page::kPhysics:
      WritePhysics(Model().Sample(ac_.player, FeedTime()), Model().Session());
      break;
    case Page::kGraphics:
      WriteGraphics(Model().Sample(ac_.player, FeedTime()),
                    Model().Timing()[static_cast<std::size_t>(ac_.player)], Model().Session());
      break;
    case Page::kStatic:
      WriteStatic();
      break;
  }
  Stamp(index);
}

void AcPublisher::WritePhysics(const CarSample& s, const SessionSample& session) {
  const Bytes out = pages_[static_cast<std::size_t>(Page::kPhysics)].Data();
  const Entrant& e = Model().Entrants()[static_cast<std::size_t>(ac_.player)];
  Put(out, kPhysics.Offset("PacketId"), ++physics_packet_);
  Put(out, kPhysics.Offset("Gas"), static_cast<float>(s.throttle));
  Put(out, kPhysics.Offset("Brake"), static_cast<float>(s.brake));
  Put(out, kPhysics.Offset("Fuel"), static_cast<float>(s.fuel));
  // 0 reverse, 1 neutral, 2 first gear.
  Put(out, kPhysics.Offset("Gear"), static_cast<std::int32_t>(s.gear + 1));
  Put(out, kPhysics.Offset("RPMs"), static_cast<std::int32_t>(std::lround(s.rpm)));
  Put(out, kPhysics.Offset("SteerAngle"), static_cast<float>(s.steering));
  Put(out, kPhysics.Offset("SpeedKmh"), static_cast<float>(s.speed * 3.6));
  PutF32s(out, kPhysics.Offset("Velocity"), {s.velocity.x, s.velocity.y, s.velocity.z});
  // In g: lateral, vertical, longitudinal.
  PutF32s(out, kPhysics.Offset("AccG"),
          {-s.lat_accel / kGravity, s.vert_accel / kGravity, s.long_accel / kGravity});
  for (std::size_t w = 0; w < 4; ++w) {
    const WheelSample& ws = s.wheels[w];
    const std::size_t f = 4 * w;
    const bool left = w % 2 == 0;
    Put(out, kPhysics.Offset("WheelSlip") + f, static_cast<float>(0.02 + 0.1 * s.brake));
    Put(out, kPhysics.Offset("WheelLoad") + f, static_cast<float>(ws.load));
    Put(out, kPhysics.Offset("WheelsPressure") + f,
        static_cast<float>(ws.pressure_kpa / kKpaPerPsi));
    Put(out, kPhysics.Offset("WheelAngularSpeed") + f, static_cast<float>(ws.rotation));
    // Percent of tread left: 100 for a new tyre.
    Put(out, kPhysics.Offset("TyreWear") + f, static_cast<float>(100.0 * (0.9 + 0.1 * ws.tread)));
    Put(out, kPhysics.Offset("TyreCoreTemperature") + f, static_cast<float>(ws.carcass_temp_c));
    Put(out, kPhysics.Offset("CamberRAD") + f, static_cast<float>(ws.camber_rad));
    Put(out, kPhysics.Offset("SuspensionTravel") + f, static_cast<float>(ws.suspension_deflection));
    Put(out, kPhysics.Offset("BrakeTemp") + f, static_cast<float>(ws.brake_temp_c));
    // Inner edge of a left wheel is its right edge.
    const double inner = left ? ws.tyre_temp_c[2] : ws.tyre_temp_c[0];
    const double outer = left ? ws.tyre_temp_c[0] : ws.tyre_temp_c[2];
    Put(out, kPhysics.Offset("TyreTempI") + f, static_cast<float>(inner));
    Put(out, kPhysics.Offset("TyreTempM") + f, static_cast<float>(ws.tyre_temp_c[1]));
    Put(out, kPhysics.Offset("TyreTempO") + f, static_cast<float>(outer));
  }
  Put(out, kPhysics.Offset("TC"), 0.2F);
  Put(out, kPhysics.Offset("Heading"), static_cast<float>(s.yaw));
  Put(out, kPhysics.Offset("Pitch"), static_cast<float>(s.pitch));
  Put(out, kPhysics.Offset("Roll"), static_cast<float>(s.roll));
  Put(out, kPhysics.Offset("CgHeight"), 0.35F);
  Put(out, kPhysics.Offset("PitLimiterOn"), static_cast<std::int32_t>(s.pit_limiter));
  Put(out, kPhysics.Offset("Abs"), 0.3F);
  Put(out, kPhysics.Offset("KersCharge"), static_cast<float>(s.battery));
  Put(out, kPhysics.Offset("KersInput"), static_cast<float>(s.battery > 0 && s.throttle > 0.6));
  PutF32s(out, kPhysics.Offset("RideHeight"), {s.wheels[0].ride_height, s.wheels[2].ride_height});
  Put(out, kPhysics.Offset("TurboBoost"), static_cast<float>(e.class_index == 2 ? s.throttle : 0));
  Put(out, kPhysics.Offset("AirDensity"), 1.2F);
  Put(out, kPhysics.Offset("AirTemp"), static_cast<float>(session.ambient_c));
  Put(out, kPhysics.Offset("RoadTemp"), static_cast<float>(session.track_c));
  PutF32s(out, kPhysics.Offset("LocalAngularVel"), {0.0, s.yaw_rate, 0.0});
  Put(out, kPhysics.Offset("FinalFF"), static_cast<float>(std::clamp(s.lat_accel / 30, -1.0, 1.0)));
  Put(out, kPhysics.Offset("Clutch"), static_cast<float>(s.clutch));
  Put(out, kPhysics.Offset("BrakeBias"), static_cast<float>(s.brake_bias));
  // Car frame: x right, y up, z forward.
  PutF32s(out, kPhysics.Offset("LocalVelocity"), {0.0, 0.0, s.speed});
}

void AcPublisher::WriteGraphics(const CarSample& s, const CarTiming& t,
                                const SessionSample& session) {
  const Bytes out = pages_[static_cast<std::size_t>(Page::kGraphics)].Data();
  Put(out, kGraphics.Offset("PacketId"), ++graphics_packet_);
  Put(out, kGraphics.Offset("Status"), std::int32_t{ac::kLive});
  Put(out, kGraphics.Offset("Session"), std::int32_t{ac::kRace});
  PutWide(out, kGraphics.Offset("CurrentTime"), 15, LapText(s.lap_time_so_far));
  PutWide(out, kGraphics.Offset("LastTime"), 15, LapText(t.last_lap));
  PutWide(out, kGraphics.Offset("BestTime"), 15, LapText(t.best_lap));
  PutWide(out, kGraphics.Offset("Split"), 15, LapText(t.sector > 0 ? t.cur_sector1 : 0));
  Put(out, kGraphics.Offset("CompletedLaps"), static_cast<std::int32_t>(t.laps));
  Put(out, kGraphics.Offset("Position"), static_cast<std::int32_t>(t.place));
  Put(out, kGraphics.Offset("ICurrentTime"), Millis(s.lap_time_so_far));
  Put(out, kGraphics.Offset("ILastTime"), Millis(t.last_lap));
  Put(out, kGraphics.Offset("IBestTime"), Millis(t.best_lap));
  Put(out, kGraphics.Offset("SessionTimeLeft"),
      static_cast<float>(std::max(0.0, session.end_time - session.time) * 1000));
  Put(out, kGraphics.Offset("DistanceTraveled"), static_cast<float>(std::max(0.0, t.progress)));
  Put(out, kGraphics.Offset("IsInPit"), static_cast<std::int32_t>(s.in_pit_box));
  Put(out, kGraphics.Offset("CurrentSectorIndex"), static_cast<std::int32_t>(s.sector));
  const double last_sector = t.sector == 1   ? t.cur_sector1
                             : t.sector == 2 ? t.cur_sector2 - t.cur_sector1
                                             : (t.last_lap > 0 ? t.last_lap - t.last_sector2 : 0.0);
  Put(out, kGraphics.Offset("LastSectorTime"), Millis(last_sector));
  Put(out, kGraphics.Offset("NumberOfLaps"), static_cast<std::int32_t>(session.laps));
  PutWide(out, kGraphics.Offset("TyreCompound"), 33, session.wetness > 0.4 ? "Wet" : "Medium");
  Put(out, kGraphics.Offset("ReplayTimeMultiplier"), 1.0F);
  Put(out, kGraphics.Offset("NormalizedCarPosition"), static_cast<float>(s.lap_fraction));
  PutF32s(out, kGraphics.Offset("CarCoordinates"), {s.pos.x, s.pos.y, s.pos.z});
  std::int32_t flag = ac::kNoFlag;
  if (session.phase == Phase::kCheckered || session.phase == Phase::kOver) {
    flag = ac::kCheckeredFlag;
  } else if (session.phase == Phase::kFullCourseYellow || session.yellow_sector == s.sector) {
    flag = ac::kYellowFlag;
  }
  Put(out, kGraphics.Offset("Flag"), flag);
  Put(out, kGraphics.Offset("IsInPitLane"), static_cast<std::int32_t>(s.in_pit_lane));
  Put(out, kGraphics.Offset("SurfaceGrip"), static_cast<float>(0.98 - 0.1 * session.wetness));
  Put(out, kGraphics.Offset("MandatoryPitDone"), static_cast<std::int32_t>(t.pit_stops > 0));
  Put(out, kGraphics.Offset("WindSpeed"), static_cast<float>(session.wind_speed * 3.6));
  Put(out, kGraphics.Offset("WindDirection"), 210.0F);
}

void AcPublisher::WriteStatic() {
  const Bytes out = pages_[static_cast<std::size_t>(Page::kStatic)].Data();
  const Entrant& e = Model().Entrants()[static_cast<std::size_t>(ac_.player)];
  const Track& track = Model().GetTrack();
  PutWide(out, kStatic.Offset("SMVersion"), 15, "1.7");
  PutWide(out, kStatic.Offset("ACVersion"), 15, "1.16.4");
  Put(out, kStatic.Offset("NumberOfSessions"), std::int32_t{1});
  Put(out, kStatic.Offset("NumCars"), static_cast<std::int32_t>(Model().Cars()));
  PutWide(out, kStatic.Offset("CarModel"), 33, e.model);
  PutWide(out, kStatic.Offset("Track"), 33, "simfeed_ring");
  PutWide(out, kStatic.Offset("PlayerName"), 33, e.first_name);
  PutWide(out, kStatic.Offset("PlayerSurname"), 33, e.last_name);
  PutWide(out, kStatic.Offset("PlayerNick"), 33, e.initials);
  Put(out, kStatic.Offset("SectorCount"), std::int32_t{3});
  Put(out, kStatic.Offset("MaxTorque"), 650.0F);
  Put(out, kStatic.Offset("MaxPower"), 520000.0F);
  Put(out, kStatic.Offset("MaxRpm"), static_cast<std::int32_t>(e.max_rpm));
  Put(out, kStatic.Offset("MaxFuel"), static_cast<float>(e.fuel_capacity));
  PutF32s(out, kStatic.Offset("SuspensionMaxTravel"), {0.06, 0.06, 0.07, 0.07});
  PutF32s(out, kStatic.Offset("TyreRadius"), {0.33, 0.33, 0.34, 0.34});
  Put(out, kStatic.Offset("MaxTurboBoost"), static_cast<float>(e.class_index == 2 ? 1.0 : 0.0));
  Put(out, kStatic.Offset("PenaltiesEnabled"), std::int32_t{1});
  PutF32s(out, kStatic.Offset("AidFuelRate"), {1.0, 1.0, 1.0});
  Put(out, kStatic.Offset("AidStability"), 0.0F);
  Put(out, kStatic.Offset("HasERS"), static_cast<std::int32_t>(e.class_index == 0));
  Put(out, kStatic.Offset("HasKERS"), static_cast<std::int32_t>(e.class_index == 0));
  Put(out, kStatic.Offset("KersMaxJ"), e.class_index == 0 ? 4000000.0F : 0.0F);
  Put(out, kStatic.Offset("TrackSPlineLength"), static_cast<float>(track.Length()));
  PutWide(out, kStatic.Offset("TrackConfiguration"), 15, "gp");
  Put(out, kStatic.Offset("IsTimedRace"), std::int32_t{0});
  Put(out, kStatic.Offset("HasExtraLap"), std::int32_t{0});
  PutWide(out, kStatic.Offset("CarSkin"), 33, e.skin);
  const int laps = Model().Options().laps;
  Put(out, kStatic.Offset("PitWindowStart"), static_cast<std::int32_t>(laps / 3));
  Put(out, kStatic.Offset("PitWindowEnd"), static_cast<std::int32_t>(laps * 2 / 3));
}

}  // namespace stintra::simfeed
