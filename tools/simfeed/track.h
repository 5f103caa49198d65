#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace stintra::simfeed {

// A point of the track's centre line. The world is y-up; the track lies in the x-z plane.
struct TrackPoint {
  double x = 0, y = 0, z = 0;
  // Unit direction of travel (x, z) and the rise per metre.
  double dir_x = 1, dir_z = 0, slope = 0;
  // Turning rate in rad/m; positive turns towards the left normal (-dir_z, dir_x).
  double curvature = 0;
};

// A closed circuit: a smooth spline through seeded control points, scaled to a realistic length,
// with its start line on the longest straight, three sectors, a pit lane along the start straight
// and the speed a reference car can carry at every metre.
class Track {
 public:
  // `length_m` 0 lets the seed choose between 4 and 5.5 km.
  static Track Generate(std::uint64_t seed, double length_m = 0);

  double Length() const { return length_; }
  // Interpolated centre line at lap distance `d` (wrapped into [0, Length())).
  TrackPoint At(double d) const;
  // Curvature alone, cheaper than At().
  double CurvatureAt(double d) const;
  // Reference speed (m/s) at lap distance `d`.
  double ReferenceSpeed(double d) const;
  double ReferenceLapTime() const { return reference_lap_time_; }

  // Lap distances of the ends of sectors 1 and 2 (sector 3 ends at the line).
  double SectorEnd(int sector) const { return sector_ends_[sector]; }
  // 0, 1 or 2.
  int SectorAt(double d) const;

  // The pit lane leaves the track at PitEntry() before the line and rejoins PitExit() after it.
  double PitEntry() const { return pit_entry_; }
  double PitExit() const { return pit_exit_; }
  double PitLaneLength() const { return length_ - pit_entry_ + pit_exit_; }
  static constexpr double kPitLaneOffset = -14.0;  // metres to the right of the centre line
  static constexpr double kPitSpeedLimit = 80.0 / 3.6;

  int TurnCount() const { return turns_; }

 private:
  struct Sample {
    TrackPoint point;
    double speed = 0;
  };
  const Sample& SampleAt(std::size_t i) const { return samples_[i % samples_.size()]; }

  double length_ = 0;
  double step_ = 0;  // metres between samples
  std::vector<Sample> samples_;
  double reference_lap_time_ = 0;
  std::array<double, 2> sector_ends_{};
  double pit_entry_ = 0;
  double pit_exit_ = 0;
  int turns_ = 0;
};

}  // namespace stintra::simfeed
