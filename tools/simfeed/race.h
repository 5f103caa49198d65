#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "simfeed/roster.h"
#include "simfeed/track.h"

namespace stintra::simfeed {

struct RaceOptions {
  int cars = 20;  // 1..128
  std::uint64_t seed = 1;
  int laps = 20;
  double track_length_m = 0;  // 0: the seed chooses
  double countdown_s = 10;    // from the start of the session to the green light
  bool yellow_flags = false;  // seeded local and full-course yellow phases
  bool rain = false;          // a seeded shower during the race
  bool unicode_names = false;
  // A new session starts a minute after the last car has finished.
  bool restart = true;
};

inline constexpr int kMaxCars = 128;

struct Vec3d {
  double x = 0, y = 0, z = 0;
};

enum class Phase { kCountdown, kGreen, kFullCourseYellow, kCheckered, kOver };
enum class FinishState { kRunning, kFinished };
enum class PitPhase { kNone, kEntering, kStopped, kExiting };

// One wheel; order front left, front right, rear left, rear right.
struct WheelSample {
  double rotation = 0;               // rad/s, positive rolling forwards
  double load = 0;                   // N
  double suspension_deflection = 0;  // m
  double ride_height = 0;            // m
  double suspension_force = 0;       // N
  double brake_temp_c = 0;
  double brake_pressure = 0;            // 0..1 of the maximum line pressure
  std::array<double, 3> tyre_temp_c{};  // left, centre, right of the tread
  double carcass_temp_c = 0;
  double pressure_kpa = 0;
  double tread = 1;  // fraction of tread left, 1 = new
  double camber_rad = 0;
  double lateral_force = 0;
  double longitudinal_force = 0;
  double grip = 1;
};

// Everything a simulator knows about one car at one instant.
struct CarSample {
  int car = 0;
  double time = 0;  // session time, s
  Vec3d pos;        // world, y up
  // Orthonormal basis of the car in world coordinates.
  Vec3d forward, left, up;
  double yaw = 0;  // atan2(forward.x, forward.z)
  double pitch = 0;
  double roll = 0;
  double speed = 0;       // m/s
  Vec3d velocity;         // world
  double long_accel = 0;  // m/s^2, positive speeding up
  double lat_accel = 0;   // m/s^2, positive towards the car's left
  double vert_accel = 0;
  double yaw_rate = 0;  // rad/s, positive turning left
  double lap_distance = 0;
  double lap_fraction = 0;
  int laps_completed = 0;
  int sector = 0;  // 0, 1, 2
  double throttle = 0, brake = 0, clutch = 0;
  double steering = 0;            // -1 full left .. +1 full right
  double steering_wheel_rad = 0;  // positive left
  int gear = 0;                   // -1 reverse, 0 neutral
  double rpm = 0;
  double max_rpm = 0;
  int max_gears = 0;
  double engine_torque = 0;
  double fuel = 0;
  double fuel_capacity = 0;
  double water_temp_c = 0;
  double oil_temp_c = 0;
  bool in_pit_lane = false;
  bool in_pit_box = false;
  bool pit_limiter = false;
  double lap_time_so_far = 0;
  double delta_to_best = 0;
  double brake_bias = 0.56;  // front share
  double battery = 0;        // hybrid charge, 0..1
  std::array<WheelSample, 4> wheels{};
};

// Timing and standing of one car.
struct CarTiming {
  int car = 0;
  int place = 0;  // 1-based
  int class_place = 0;
  int laps = 0;         // completed
  double progress = 0;  // metres since the start line, laps included
  double lap_distance = 0;
  int sector = 0;  // 0, 1, 2
  FinishState finish = FinishState::kRunning;
  double best_sector1 = 0, best_sector2 = 0, best_lap = 0;  // sector 2 times are cumulative
  double last_sector1 = 0, last_sector2 = 0, last_lap = 0;
  double cur_sector1 = 0, cur_sector2 = 0;
  int pit_stops = 0;
  PitPhase pit = PitPhase::kNone;
  bool in_pit_lane = false;
  double time_behind_next = 0, time_behind_leader = 0;
  int laps_behind_next = 0, laps_behind_leader = 0;
  double lap_start_time = 0;
  double estimated_lap_time = 0;
  int grid_slot = 0;
};

struct SessionSample {
  int number = 0;  // counts restarts, from 0
  double time = 0;
  double green_time = 0;
  double end_time = 0;  // session time limit
  int laps = 0;
  Phase phase = Phase::kCountdown;
  int yellow_sector = -1;  // sector under a local yellow, -1 none
  double rain = 0;         // 0..1
  double wetness = 0;      // 0..1 on the racing line
  double cloudiness = 0;
  double ambient_c = 0;
  double track_c = 0;
  double wind_speed = 0;  // m/s
  int leader_laps = 0;
};

enum class EventKind {
  kSessionStarted,
  kLapCompleted,
  kPitEntered,
  kPitExited,
  kFinished,
  kSessionOver,
  kContact
};

// Something that happened between two integration steps.
struct RaceEvent {
  std::uint64_t sequence = 0;
  EventKind kind = EventKind::kLapCompleted;
  int session = 0;
  double time = 0;  // session time
  int car = -1;
  int lap = 0;              // kLapCompleted: the lap just completed (1-based)
  double lap_time = 0;      // kLapCompleted
  int cuts = 0;             // kLapCompleted
  double impact_speed = 0;  // kContact
};

// The synthetic race. Time only moves forward, in fixed integration steps, so the state at a
// given session time depends on the seed and nothing else.
class Race {
 public:
  static constexpr double kStep = 0.02;  // seconds of session time
  static constexpr int kMaxGears = 8;

  explicit Race(RaceOptions options);

  const RaceOptions& Options() const { return options_; }
  const Track& GetTrack() const { return track_; }
  const std::vector<Entrant>& Entrants() const { return entrants_; }
  int Cars() const { return static_cast<int>(entrants_.size()); }

  // Feed time of the integrated state: seconds since the race was created, across sessions.
  double Time() const { return clock_; }
  // Session time of the integrated state.
  double SessionTime() const { return clock_ - session_start_; }
  // Integrates up to feed time `t` in whole steps; a moment in between is extrapolated by
  // Sample().
  void AdvanceTo(double t);

  // The car at feed time `t`, Time() <= t < Time() + kStep (clamped into that range).
  CarSample Sample(int car, double t) const;
  SessionSample Session() const;
  // Standings at Time(), by car index.
  std::vector<CarTiming> Timing() const;

  // Events with a sequence number above `after`, oldest first (the last few thousand are kept).
  std::vector<RaceEvent> EventsSince(std::uint64_t after) const;
  std::uint64_t LastEventSequence() const { return next_event_ - 1; }

 private:
  struct Car {
    double progress = 0;  // metres since the start line, laps included; negative on the grid
    double speed = 0;
    double accel = 0;
    double lateral = 0;  // metres left of the centre line
    int gear = 0;
    int laps = 0;
    int sector = 0;
    double lap_start = 0;
    double cur_s1 = 0, cur_s2 = 0;
    double last_s1 = 0, last_s2 = 0, last_lap = 0;
    double best_s1 = 0, best_s2 = 0, best_lap = 0;
    PitPhase pit = PitPhase::kNone;
    double pit_timer = 0;
    double pit_box = 0;  // metres into the pit lane
    int pit_stops = 0;
    int next_pit_lap = 0;
    FinishState finish = FinishState::kRunning;
    double finish_time = 0;
    int finish_order = 0;
    double lap_noise = 0.5;  // this lap's pace variation, 0..1
    double fuel = 0;
    double tread = 1;
    double brake_temp = 300;
    double tyre_temp = 60;
    double water_temp = 80;
  };
  struct Yellow {
    double start, end;
    bool full_course;
    int sector;
  };

  void StartSession(int number);
  void Step();
  void StepCar(int index, double t0, double dt);
  void CrossLine(int index, double when);
  void UpdateGear(int index);
  double Pace(int index) const;
  double LapNoise(int index, int laps) const;
  std::uint64_t SessionSeed() const {
    return options_.seed + static_cast<std::uint64_t>(session_number_) * 0x9E3779B97F4A7C15ULL;
  }
  const Yellow* YellowAt(double t) const;
  double RainAt(double t) const;
  double PitLanePosition(double lap_distance) const;
  void Emit(RaceEvent event);
  std::vector<int> Order() const;

  RaceOptions options_;
  Track track_;
  std::vector<Entrant> entrants_;
  std::vector<Car> cars_;
  std::vector<std::array<double, kMaxGears + 1>> gear_top_;  // by car
  std::vector<Yellow> yellows_;
  std::uint64_t steps_ = 0;
  double clock_ = 0;
  double session_start_ = 0;
  int session_number_ = 0;
  double green_time_ = 0;
  double end_time_ = 0;
  Phase phase_ = Phase::kCountdown;
  double checkered_time_ = -1;
  double over_time_ = -1;
  int finished_ = 0;
  double wetness_ = 0;
  double rain_start_ = 0, rain_end_ = 0, rain_peak_ = 0;
  double ambient_ = 20;
  std::deque<RaceEvent> events_;
  std::uint64_t next_event_ = 1;
};

}  // namespace stintra::simfeed
