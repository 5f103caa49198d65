#include "simfeed/race.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "simfeed/rng.h"

namespace stintra::simfeed {
namespace {

constexpr double kGravity = 9.81;
constexpr double kBrakeDecel = 30.0;   // m/s^2 at full brake
constexpr double kPitStopDecel = 8.0;  // m/s^2 when stopping at the box
constexpr double kWheelRadius = 0.33;  // m
constexpr double kSteeringRatio = 12.0;
constexpr double kSteeringRange = 4.71;  // rad of steering wheel lock to lock / 2
constexpr double kWheelbase = 2.8;
constexpr double kCgHeight = 0.35;
constexpr double kTrackWidth = 1.6;
constexpr std::size_t kEventsKept = 4096;

double Wrap(double d, double length) {
  d = std::fmod(d, length);
  return d < 0 ? d + length : d;
}

// Whether the car passed lap distance `b` moving from `from` to `to` (progress values).
bool Crossed(double from, double to, double b, double length) {
  return std::floor((from - b) / length) < std::floor((to - b) / length);
}

double CrossingFraction(double from, double to, double b, double length) {
  const double target = b + length * std::floor((to - b) / length);
  return to > from ? std::clamp((target - from) / (to - from), 0.0, 1.0) : 1.0;
}

double Available(double v, const Entrant& e) {
  const double r = v / e.top_speed;
  return std::max(0.3, 11.5 * e.pace * (1.0 - r * r));
}

// Speed at the limiter in each gear, 1-based.
std::array<double, Race::kMaxGears + 1> GearTopSpeeds(const Entrant& e) {
  std::array<double, Race::kMaxGears + 1> speeds{};
  for (int g = 1; g <= Race::kMaxGears; ++g) {
    speeds[static_cast<std::size_t>(g)] =
        e.top_speed * 1.03 *
        std::pow(static_cast<double>(std::min(g, e.max_gears)) / e.max_gears, 0.75);
  }
  return speeds;
}

double SmoothStep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

Vec3d Cross(const Vec3d& a, const Vec3d& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec3d Normalize(const Vec3d& v) {
  const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return n > 0 ? Vec3d{v.x / n, v.y / n, v.z / n} : v;
}

Vec3d Mix(const Vec3d& a, double wa, const Vec3d& b, double wb) {
  return {a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb};
}

}  // namespace

Race::Race(RaceOptions options) : options_(options) {
  options_.cars = std::clamp(options_.cars, 1, kMaxCars);
  options_.laps = std::max(options_.laps, 1);
  options_.countdown_s = std::max(options_.countdown_s, 0.0);
  track_ = Track::Generate(options_.seed, options_.track_length_m);
  entrants_ = MakeRoster(options_.cars, options_.seed, options_.unicode_names);
  for (const Entrant& e : entrants_) {
    gear_top_.push_back(GearTopSpeeds(e));
  }
  Rng rng(options_.seed ^ 0x77656174686572);  // "weather"
  ambient_ = rng.Range(16.0, 28.0);
  StartSession(0);
}

void Race::StartSession(int number) {
  session_number_ = number;
  session_start_ = clock_;
  green_time_ = options_.countdown_s;
  phase_ = Phase::kCountdown;
  checkered_time_ = -1;
  over_time_ = -1;
  finished_ = 0;
  wetness_ = 0;

  const double lap = track_.ReferenceLapTime() / 0.95;
  const double race_estimate = options_.laps * lap;
  end_time_ = std::ceil((green_time_ + race_estimate * 1.5) / 60.0) * 60.0;

  Rng rng(options_.seed ^ (0x73657373ULL + static_cast<std::uint64_t>(number) * 7919));
  rain_start_ = rain_end_ = rain_peak_ = 0;
  if (options_.rain) {
    rain_start_ = green_time_ + race_estimate * rng.Range(0.15, 0.35);
    rain_end_ = rain_start_ + race_estimate * rng.Range(0.3, 0.5);
    rain_peak_ = rng.Range(0.35, 0.85);
  }
  yellows_.clear();
  if (options_.yellow_flags) {
    double t = green_time_ + rng.Range(45.0, 120.0);
    while (t < green_time_ + race_estimate) {
      Yellow y{};
      y.full_course = rng.Uniform() < 0.35;
      y.start = t;
      y.end = t + (y.full_course ? rng.Range(60.0, 120.0) : rng.Range(15.0, 40.0));
      y.sector = static_cast<int>(rng.Below(3));
      yellows_.push_back(y);
      t = y.end + rng.Range(120.0, 300.0);
    }
  }

  const double length = track_.Length();
  const int n = Cars();
  cars_.assign(static_cast<std::size_t>(n), Car{});
  for (int i = 0; i < n; ++i) {
    const Entrant& e = entrants_[static_cast<std::size_t>(i)];
    Car& c = cars_[static_cast<std::size_t>(i)];
    c.progress = -(8.0 + 8.0 * static_cast<double>(e.grid_slot / 2));  // two cars a row
    c.lateral = e.grid_slot % 2 == 0 ? 2.5 : -2.5;
    c.gear = 1;
    c.sector = 2;  // the grid is behind the line
    c.lap_start = green_time_;
    c.lap_noise = LapNoise(i, 0);
    // Fuel for about 60 % of the race, so one stop is needed.
    const double needed = options_.laps * length / 1000.0 * e.fuel_per_km * 0.75;
    c.fuel = std::min(e.fuel_capacity, needed * 0.6 + 5.0);
    c.water_temp = 75;
    c.tyre_temp = ambient_ + 25;
    c.brake_temp = ambient_ + 150;
    c.pit_box = 40.0 + (track_.PitLaneLength() - 80.0) * (i + 0.5) / n;
    if (options_.laps >= 4) {
      const int lo = std::max(2, options_.laps / 3);
      const int hi = std::max(lo + 1, options_.laps * 2 / 3);
      c.next_pit_lap = lo + static_cast<int>(rng.Below(static_cast<std::uint64_t>(hi - lo) + 1));
    }
  }
  Emit({.kind = EventKind::kSessionStarted});
}

void Race::AdvanceTo(double t) {
  while (static_cast<double>(steps_ + 1) * kStep <= t + 1e-9) {
    Step();
  }
}

void Race::Step() {
  const double t0 = SessionTime();
  const double t1 = t0 + kStep;
  if (phase_ == Phase::kCountdown && t1 >= green_time_) phase_ = Phase::kGreen;
  if (phase_ == Phase::kGreen || phase_ == Phase::kFullCourseYellow) {
    const Yellow* y = YellowAt(t1);
    phase_ = y != nullptr && y->full_course ? Phase::kFullCourseYellow : Phase::kGreen;
    if (t1 >= end_time_) {
      phase_ = Phase::kCheckered;
      checkered_time_ = t1;
    }
  }
  const double rain = RainAt(t1);
  wetness_ += (rain - wetness_) * kStep / (rain > wetness_ ? 90.0 : 400.0);

  for (int i = 0; i < Cars(); ++i) {
    StepCar(i, t0, kStep);
  }

  ++steps_;
  clock_ = static_cast<double>(steps_) * kStep;
  const double now = SessionTime();
  if (phase_ == Phase::kCheckered &&
      (finished_ == Cars() || now > checkered_time_ + 3 * track_.ReferenceLapTime())) {
    phase_ = Phase::kOver;
    over_time_ = now;
    Emit({.kind = EventKind::kSessionOver});
  }
  if (phase_ == Phase::kOver && options_.restart && now >= over_time_ + 60.0) {
    StartSession(session_number_ + 1);
  }
}

void Race::StepCar(int index, double t0, double dt) {
  Car& c = cars_[static_cast<std::size_t>(index)];
  const Entrant& e = entrants_[static_cast<std::size_t>(index)];
  const double length = track_.Length();
  const double ambient = ambient_ - 3 * wetness_;
  // First-order lag towards `target` with time constant `tau`.
  auto relax = [dt](double& value, double target, double tau) {
    value += (target - value) * dt / (tau + dt);
  };

  if (t0 + dt <= green_time_) {
    c.speed = 0;
    c.accel = 0;
    c.gear = 1;
    relax(c.water_temp, 80, 60);
    return;
  }
  if (c.pit == PitPhase::kStopped) {
    c.speed = 0;
    c.accel = 0;
    c.gear = 0;
    c.pit_timer -= dt;
    relax(c.brake_temp, ambient + 80, 20);
    if (c.pit_timer <= 0) {
      c.pit = PitPhase::kExiting;
      c.gear = 1;
      Emit({.kind = EventKind::kPitExited, .time = t0 + dt, .car = index, .lap = c.laps});
    }
    return;
  }

  const double d = Wrap(c.progress, length);
  double target = track_.ReferenceSpeed(d) * Pace(index) * (1.0 - 0.12 * wetness_);
  if (c.finish == FinishState::kFinished) target *= 0.6;
  if (phase_ == Phase::kFullCourseYellow) target = std::min(target * 0.7, 42.0);
  if (const Yellow* y = YellowAt(t0); y != nullptr && !y->full_course && y->sector == c.sector) {
    target *= 0.85;
  }
  const bool pitting_this_lap = c.pit == PitPhase::kNone && c.finish == FinishState::kRunning &&
                                c.next_pit_lap > 0 && c.laps + 1 == c.next_pit_lap;
  if (pitting_this_lap && d < track_.PitEntry() && d > track_.PitEntry() - 250.0) {
    const double to_entry = track_.PitEntry() - d;
    target = std::min(
        target, std::sqrt(Track::kPitSpeedLimit * Track::kPitSpeedLimit + 2 * 20.0 * to_entry));
  }
  if (c.pit == PitPhase::kEntering || c.pit == PitPhase::kExiting) {
    target = std::min(target, Track::kPitSpeedLimit);
  }
  if (c.pit == PitPhase::kEntering) {
    const double remaining = std::max(0.0, c.pit_box - PitLanePosition(d));
    target = std::min(target, std::max(1.0, std::sqrt(2 * kPitStopDecel * remaining)));
  }

  const double old_v = c.speed;
  double v = target > old_v ? std::min(target, old_v + Available(old_v, e) * dt)
                            : std::max(target, old_v - kBrakeDecel * dt);
  v = std::max(v, 0.0);
  const double old_progress = c.progress;
  double new_progress = old_progress + 0.5 * (old_v + v) * dt;

  if (c.pit == PitPhase::kEntering &&
      PitLanePosition(Wrap(new_progress, length)) >= c.pit_box - 0.05) {
    new_progress = old_progress + std::max(0.0, c.pit_box - PitLanePosition(d));
    v = 0;
    c.pit = PitPhase::kStopped;
    c.pit_timer = 18.0 + 12.0 * HashUnit(SessionSeed(), static_cast<std::uint64_t>(index),
                                         static_cast<std::uint64_t>(c.pit_stops) + 977);
    ++c.pit_stops;
    c.fuel = e.fuel_capacity;
    c.tread = 1.0;
  }

  c.accel = (v - old_v) / dt;
  c.speed = v;
  c.progress = new_progress;

  // Timing lines, in the order the car meets them.
  struct Line {
    double at;
    int kind;  // 0 sector 1 end, 1 sector 2 end, 2 finish line
  };
  std::array<Line, 3> lines{{{track_.SectorEnd(0), 0}, {track_.SectorEnd(1), 1}, {0.0, 2}}};
  for (const Line& line : lines) {
    if (!Crossed(old_progress, new_progress, line.at, length)) continue;
    const double when = t0 + dt * CrossingFraction(old_progress, new_progress, line.at, length);
    if (line.kind == 0) {
      c.cur_s1 = when - c.lap_start;
      c.sector = 1;
    } else if (line.kind == 1) {
      c.cur_s2 = when - c.lap_start;
      c.sector = 2;
    } else if (new_progress >= length * 0.5) {
      CrossLine(index, when);
    } else {
      c.sector = 0;  // leaving the grid: the first lap is timed from the green light
    }
  }
  if (pitting_this_lap && Crossed(old_progress, new_progress, track_.PitEntry(), length)) {
    c.pit = PitPhase::kEntering;
    Emit({.kind = EventKind::kPitEntered, .time = t0 + dt, .car = index, .lap = c.laps});
  }
  if (c.pit == PitPhase::kExiting &&
      Crossed(old_progress, new_progress, track_.PitExit(), length)) {
    c.pit = PitPhase::kNone;
    c.next_pit_lap = 0;
  }

  UpdateGear(index);
  const double throttle = c.accel > 0
                              ? std::clamp(0.25 + 0.75 * c.accel / Available(v, e), 0.0, 1.0)
                              : (c.accel > -1.0 ? 0.3 : 0.0);
  const double brake = c.accel < -1.0 ? std::clamp(-c.accel / kBrakeDecel, 0.0, 1.0) : 0.0;
  const double km = (new_progress - old_progress) / 1000.0;
  c.fuel = std::max(0.0, c.fuel - km * e.fuel_per_km * (0.3 + 0.7 * throttle));
  c.tread = std::max(0.3, c.tread - km * 0.006 * (1.0 + 0.5 * wetness_));
  relax(c.brake_temp, ambient + 150 + 750 * brake + 2 * v, brake > 0 ? 1.5 : 8.0);
  const double lateral = v * v * std::abs(track_.CurvatureAt(d));
  relax(c.tyre_temp, ambient + 45 + 30 * std::min(1.0, lateral / 25.0) - 25 * wetness_, 12.0);
  relax(c.water_temp, 85 + 10 * throttle, 30.0);
  const double lane = (static_cast<double>((e.id * 37) % 7) - 3.0) * 0.8;
  c.lateral += std::clamp(lane - c.lateral, -dt, dt);
}

void Race::CrossLine(int index, double when) {
  Car& c = cars_[static_cast<std::size_t>(index)];
  if (c.finish == FinishState::kFinished) {
    c.lap_start = when;
    c.sector = 0;
    return;
  }
  const double lap_time = when - c.lap_start;
  ++c.laps;
  c.last_lap = lap_time;
  c.last_s1 = c.cur_s1;
  c.last_s2 = c.cur_s2;
  if (c.best_lap == 0 || lap_time < c.best_lap) c.best_lap = lap_time;
  if (c.cur_s1 > 0 && (c.best_s1 == 0 || c.cur_s1 < c.best_s1)) c.best_s1 = c.cur_s1;
  if (c.cur_s2 > 0 && (c.best_s2 == 0 || c.cur_s2 < c.best_s2)) c.best_s2 = c.cur_s2;
  const auto car = static_cast<std::uint64_t>(index);
  const auto lap = static_cast<std::uint64_t>(c.laps);
  const int cuts = HashUnit(SessionSeed(), car * 1000 + lap, 7) < 0.05 ? 1 : 0;
  Emit({.kind = EventKind::kLapCompleted,
        .time = when,
        .car = index,
        .lap = c.laps,
        .lap_time = lap_time,
        .cuts = cuts});
  if (HashUnit(SessionSeed(), car, lap * 3 + 1) < 0.03) {
    Emit({.kind = EventKind::kContact,
          .time = when,
          .car = index,
          .lap = c.laps,
          .impact_speed = 5.0 + 20.0 * HashUnit(SessionSeed(), car, lap * 3 + 2)});
  }
  c.lap_start = when;
  c.cur_s1 = c.cur_s2 = 0;
  c.sector = 0;
  c.lap_noise = LapNoise(index, c.laps);

  if (phase_ != Phase::kCheckered && c.laps >= options_.laps) {
    phase_ = Phase::kCheckered;
    checkered_time_ = when;
  }
  if (phase_ == Phase::kCheckered) {
    c.finish = FinishState::kFinished;
    c.finish_time = when;
    c.finish_order = ++finished_;
    Emit({.kind = EventKind::kFinished, .time = when, .car = index, .lap = c.laps});
  }
}

void Race::UpdateGear(int index) {
  Car& car = cars_[static_cast<std::size_t>(index)];
  const Entrant& e = entrants_[static_cast<std::size_t>(index)];
  const auto& top = gear_top_[static_cast<std::size_t>(index)];
  if (car.gear < 1) car.gear = 1;
  const double rpm = e.max_rpm * car.speed / top[static_cast<std::size_t>(car.gear)];
  if (car.gear < e.max_gears && rpm > 0.95 * e.max_rpm) {
    ++car.gear;
  } else if (car.gear > 1 && e.max_rpm * car.speed / top[static_cast<std::size_t>(car.gear - 1)] <
                                 0.72 * e.max_rpm) {
    --car.gear;
  }
}

double Race::Pace(int index) const {
  const Car& c = cars_[static_cast<std::size_t>(index)];
  const Entrant& e = entrants_[static_cast<std::size_t>(index)];
  return e.pace * (1.0 + 0.008 * (c.lap_noise - 0.5)) * (1.0 - 0.04 * (1.0 - c.tread));
}

double Race::LapNoise(int index, int laps) const {
  return HashUnit(SessionSeed(), static_cast<std::uint64_t>(index),
                  static_cast<std::uint64_t>(laps) + 1);
}

const Race::Yellow* Race::YellowAt(double t) const {
  for (const Yellow& y : yellows_) {
    if (t >= y.start && t < y.end) return &y;
  }
  return nullptr;
}

double Race::RainAt(double t) const {
  if (rain_peak_ <= 0) return 0;
  constexpr double kRamp = 240.0;
  return rain_peak_ * SmoothStep((t - rain_start_) / kRamp) *
         (1.0 - SmoothStep((t - rain_end_) / kRamp));
}

double Race::PitLanePosition(double lap_distance) const {
  return Wrap(lap_distance - track_.PitEntry(), track_.Length());
}

void Race::Emit(RaceEvent event) {
  event.sequence = next_event_++;
  event.session = session_number_;
  if (event.kind == EventKind::kSessionStarted || event.kind == EventKind::kSessionOver) {
    event.time = SessionTime();
  }
  events_.push_back(event);
  if (events_.size() > kEventsKept) events_.pop_front();
}

std::vector<RaceEvent> Race::EventsSince(std::uint64_t after) const {
  std::vector<RaceEvent> out;
  for (const RaceEvent& e : events_) {
    if (e.sequence > after) out.push_back(e);
  }
  return out;
}

std::vector<int> Race::Order() const {
  std::vector<int> order(cars_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
    const Car& x = cars_[static_cast<std::size_t>(a)];
    const Car& y = cars_[static_cast<std::size_t>(b)];
    if (x.laps != y.laps) return x.laps > y.laps;
    const bool xf = x.finish == FinishState::kFinished;
    const bool yf = y.finish == FinishState::kFinished;
    if (xf && yf) return x.finish_order < y.finish_order;
    if (xf != yf) return xf;
    return x.progress > y.progress;
  });
  return order;
}

std::vector<CarTiming> Race::Timing() const {
  const double length = track_.Length();
  const std::vector<int> order = Order();
  std::vector<CarTiming> out(cars_.size());
  std::vector<int> class_count(3, 0);
  // Progress with finished cars frozen on the line they finished on.
  auto effective = [&](const Car& c) {
    return c.finish == FinishState::kFinished ? c.laps * length : c.progress;
  };
  for (std::size_t place = 0; place < order.size(); ++place) {
    const int i = order[place];
    const Car& c = cars_[static_cast<std::size_t>(i)];
    const Entrant& e = entrants_[static_cast<std::size_t>(i)];
    CarTiming& t = out[static_cast<std::size_t>(i)];
    t.car = i;
    t.place = static_cast<int>(place) + 1;
    t.class_place = ++class_count[static_cast<std::size_t>(e.class_index) % class_count.size()];
    t.laps = c.laps;
    t.progress = c.progress;
    t.lap_distance = Wrap(c.progress, length);
    t.sector = c.sector;
    t.finish = c.finish;
    t.best_sector1 = c.best_s1;
    t.best_sector2 = c.best_s2;
    t.best_lap = c.best_lap;
    t.last_sector1 = c.last_s1;
    t.last_sector2 = c.last_s2;
    t.last_lap = c.last_lap;
    t.cur_sector1 = c.cur_s1;
    t.cur_sector2 = c.cur_s2;
    t.pit_stops = c.pit_stops;
    t.pit = c.pit;
    t.in_pit_lane = c.pit != PitPhase::kNone;
    t.lap_start_time = c.lap_start;
    t.estimated_lap_time = track_.ReferenceLapTime() / e.pace;
    t.grid_slot = e.grid_slot;
    if (place == 0) continue;
    const Car& leader = cars_[static_cast<std::size_t>(order[0])];
    const Car& ahead = cars_[static_cast<std::size_t>(order[place - 1])];
    const double speed = length / t.estimated_lap_time;
    auto gap = [&](const Car& other, double& time, int& laps) {
      if (other.finish == FinishState::kFinished && c.finish == FinishState::kFinished &&
          other.laps == c.laps) {
        time = c.finish_time - other.finish_time;
        laps = 0;
        return;
      }
      const double dist = std::max(0.0, effective(other) - effective(c));
      time = dist / speed;
      laps = static_cast<int>(std::floor(dist / length));
    };
    gap(leader, t.time_behind_leader, t.laps_behind_leader);
    gap(ahead, t.time_behind_next, t.laps_behind_next);
  }
  return out;
}

SessionSample Race::Session() const {
  SessionSample s;
  s.number = session_number_;
  s.time = SessionTime();
  s.green_time = green_time_;
  s.end_time = end_time_;
  s.laps = options_.laps;
  s.phase = phase_;
  if (const Yellow* y = YellowAt(s.time);
      y != nullptr && !y->full_course && phase_ == Phase::kGreen) {
    s.yellow_sector = y->sector;
  }
  s.rain = RainAt(s.time);
  s.wetness = wetness_;
  s.cloudiness = std::clamp(0.25 + 1.2 * RainAt(s.time + 300.0), 0.0, 1.0);
  s.ambient_c = ambient_ - 3 * wetness_;
  s.track_c = ambient_ + 9 - 8 * wetness_;
  s.wind_speed = 2.0 + 4.0 * s.rain;
  for (const Car& c : cars_) {
    s.leader_laps = std::max(s.leader_laps, c.laps);
  }
  return s;
}

CarSample Race::Sample(int index, double t) const {
  const Car& c = cars_[static_cast<std::size_t>(index)];
  const Entrant& e = entrants_[static_cast<std::size_t>(index)];
  const double length = track_.Length();
  const double dt = std::clamp(t - clock_, 0.0, kStep);
  const double session_time = SessionTime() + dt;
  const bool racing = session_time > green_time_;
  const bool stopped = c.pit == PitPhase::kStopped || !racing;

  CarSample s;
  s.car = index;
  s.time = session_time;
  s.speed = stopped ? 0.0 : std::max(0.0, c.speed + c.accel * dt);
  const double progress = c.progress + (stopped ? 0.0 : c.speed * dt);
  const double d = Wrap(progress, length);
  const TrackPoint tp = track_.At(d);

  s.in_pit_lane = c.pit != PitPhase::kNone;
  s.in_pit_box = c.pit == PitPhase::kStopped;
  s.pit_limiter = s.in_pit_lane;
  double lateral = c.lateral;
  if (s.in_pit_lane) {
    const double p = PitLanePosition(d);
    const double ramp = std::clamp(std::min(p, track_.PitLaneLength() - p) / 40.0, 0.0, 1.0);
    lateral += (Track::kPitLaneOffset - lateral) * ramp;
  }

  s.long_accel = stopped ? 0.0 : c.accel;
  s.lat_accel = s.speed * s.speed * tp.curvature;
  s.yaw_rate = s.speed * tp.curvature;
  s.vert_accel = 0.0;

  const Vec3d flat_left{-tp.dir_z, 0, tp.dir_x};
  s.pos = {tp.x + flat_left.x * lateral, tp.y, tp.z + flat_left.z * lateral};
  s.pitch = std::atan(tp.slope) - 0.002 * s.long_accel;
  s.roll = -0.0015 * s.lat_accel;
  const Vec3d forward =
      Normalize({tp.dir_x * std::cos(s.pitch), std::sin(s.pitch), tp.dir_z * std::cos(s.pitch)});
  const Vec3d up0 = Normalize(Cross(flat_left, forward));
  const Vec3d left0 = Cross(forward, up0);
  s.forward = forward;
  s.left = Normalize(Mix(left0, std::cos(s.roll), up0, std::sin(s.roll)));
  s.up = Normalize(Mix(up0, std::cos(s.roll), left0, -std::sin(s.roll)));
  s.yaw = std::atan2(forward.x, forward.z);
  s.velocity = {forward.x * s.speed, forward.y * s.speed, forward.z * s.speed};

  s.lap_distance = d;
  s.lap_fraction = d / length;
  s.laps_completed = c.laps;
  s.sector = c.sector;

  // Driver inputs.
  if (!racing) {
    s.throttle = 0.15 + 0.1 * std::sin(session_time * 3.0);
    s.clutch = 1.0;
  } else if (c.pit == PitPhase::kStopped) {
    s.brake = 1.0;
  } else if (s.long_accel < -1.0) {
    s.brake = std::clamp(-s.long_accel / kBrakeDecel, 0.0, 1.0);
  } else if (s.long_accel > 0.05) {
    s.throttle = std::clamp(0.25 + 0.75 * s.long_accel / Available(s.speed, e), 0.0, 1.0);
  } else {
    s.throttle = s.speed > 0.97 * e.top_speed ? 1.0 : 0.35;
  }
  const double wheel_angle = std::atan(kWheelbase * tp.curvature);
  s.steering_wheel_rad = wheel_angle * kSteeringRatio;
  s.steering = std::clamp(-s.steering_wheel_rad / kSteeringRange, -1.0, 1.0);

  // Engine.
  s.gear = c.pit == PitPhase::kStopped ? 0 : c.gear;
  s.max_gears = e.max_gears;
  s.max_rpm = e.max_rpm;
  const auto& top = gear_top_[static_cast<std::size_t>(index)];
  s.rpm = s.gear > 0 ? std::clamp(e.max_rpm * s.speed / top[static_cast<std::size_t>(s.gear)],
                                  e.idle_rpm, e.max_rpm)
                     : e.idle_rpm + (racing ? 0.0 : 2500.0 * s.throttle);
  s.engine_torque = (150 + 450 * s.throttle) * std::min(1.0, s.rpm / (0.7 * e.max_rpm));
  s.fuel = c.fuel;
  s.fuel_capacity = e.fuel_capacity;
  s.water_temp_c = c.water_temp;
  s.oil_temp_c = c.water_temp + 12;
  s.battery = e.class_index == 0 ? 0.5 + 0.3 * std::sin(d / length * 6.283) : 0.0;
  s.lap_time_so_far = racing ? session_time - c.lap_start : 0.0;
  s.delta_to_best = c.best_lap > 0 ? s.lap_time_so_far - c.best_lap * s.lap_fraction : 0.0;

  // Wheels: static load, downforce, and load transfer.
  const double mass = 1050 + 100 * (2 - e.class_index);
  const double downforce = 0.5 * 1.2 * 3.2 * s.speed * s.speed;
  const double long_shift = mass * s.long_accel * kCgHeight / kWheelbase / 2;
  const double lat_shift = mass * s.lat_accel * kCgHeight / kTrackWidth / 2;
  const double wet = wetness_;
  for (int w = 0; w < 4; ++w) {
    const bool front = w < 2;
    const bool left_side = w % 2 == 0;
    WheelSample& ws = s.wheels[static_cast<std::size_t>(w)];
    ws.load = std::max(
        0.0, mass * kGravity * (front ? 0.47 : 0.53) / 2 + downforce * (front ? 0.45 : 0.55) / 2 +
                 (front ? -long_shift : long_shift) + (left_side ? -lat_shift : lat_shift) / 2);
    ws.suspension_deflection = ws.load / 150000.0;
    ws.ride_height = 0.055 - 0.5 * ws.suspension_deflection;
    ws.suspension_force = ws.load * 0.9;
    ws.rotation = s.speed / kWheelRadius;
    ws.brake_pressure = s.brake * (front ? s.brake_bias : 1.0 - s.brake_bias) / s.brake_bias;
    ws.brake_temp_c = c.brake_temp + (front ? 60.0 : 0.0);
    const double load_ratio = ws.load / (mass * kGravity / 4);
    const double centre = c.tyre_temp + 6.0 * (load_ratio - 1.0);
    // Negative camber heats the inner edge: the right edge of a left wheel and vice versa.
    ws.tyre_temp_c = left_side ? std::array<double, 3>{centre - 2.0, centre, centre + 4.0}
                               : std::array<double, 3>{centre + 4.0, centre, centre - 2.0};
    ws.carcass_temp_c = centre - 5.0;
    ws.pressure_kpa = 165.0 + 0.35 * (centre - 60.0);
    ws.tread = std::max(0.0, 1.0 - (1.0 - c.tread) * (front ? 1.1 : 1.0));
    ws.camber_rad = (front ? -0.05 : -0.03) + (left_side ? 1.0 : -1.0) * s.roll * 0.5;
    const double share = ws.load / std::max(1.0, mass * kGravity + downforce);
    ws.lateral_force = mass * s.lat_accel * share;
    ws.longitudinal_force = mass * s.long_accel * share;
    ws.grip = std::clamp(1.0 - 0.1 * (1.0 - ws.tread) - 0.15 * wet, 0.5, 1.0);
  }
  return s;
}

}  // namespace stintra::simfeed
