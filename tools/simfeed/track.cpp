/*
 * Generates a closed, seeded track. A jittered ring of control points becomes a Catmull-Rom loop,
 * which is resampled at roughly 2 m spacing and scaled to the target length. The start is then
 * rotated to sit inside the longest straight, and elevation, a reference-speed profile, turn
 * count, sectors and pit points are added. The query methods wrap any distance into [0, length)
 * and interpolate linearly between neighbouring samples, so all of them depend on length_, step_
 * and samples_ having been filled by Generate.
 */
#include "simfeed/track.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "simfeed/rng.h"

namespace stintra::simfeed {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSampleSpacing = 2.0;  // metres
constexpr double kTopSpeed = 88.0;      // m/s, reference car
constexpr double kLateralGrip = 24.0;   // m/s^2
constexpr double kBraking = 26.0;       // m/s^2
constexpr double kMinCornerSpeed = 14.0;

// The available acceleration falls from 11.5 m/s^2 when standing to 0.5 m/s^2 at kTopSpeed.
double Acceleration(double v) {
  return 0.5 + 11.0 * (1.0 - (v / kTopSpeed) * (v / kTopSpeed));
}

struct P2 {
  double x, z;
};

// Uniform Catmull-Rom: the curve passes through p1 at t = 0 and p2 at t = 1, with p0 and p3 only
// shaping the tangents.
P2 CatmullRom(const P2& p0, const P2& p1, const P2& p2, const P2& p3, double t) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  auto f = [&](double a, double b, double c, double d) {
    return 0.5 * (2 * b + (-a + c) * t + (2 * a - 5 * b + 4 * c - d) * t2 +
                  (-a + 3 * b - 3 * c + d) * t3);
  };
  return {f(p0.x, p1.x, p2.x, p3.x), f(p0.z, p1.z, p2.z, p3.z)};
}

}  // namespace

Track Track::Generate(std::uint64_t seed, double length_m) {
  Rng rng(seed ^ 0x7472616B);  // "track"
  // The loop has 12 to 18 control points.
  const int k = 12 + static_cast<int>(rng.Below(7));
  std::vector<P2> control(k);
  for (int i = 0; i < k; ++i) {
    // Jitter stays within a quarter of the spacing, so neighbouring angles remain at least half a
    // spacing apart and the points keep their order around the ring.
    const double a = 2 * kPi * (i + rng.Range(-0.25, 0.25)) / k;
    const double r = rng.Range(0.35, 1.0);
    control[i] = {r * std::cos(a), r * std::sin(a)};
  }

  // Dense polyline along the closed spline.
  constexpr int kPerSegment = 96;
  std::vector<P2> line;
  line.reserve(static_cast<std::size_t>(k) * kPerSegment);
  for (int i = 0; i < k; ++i) {
    const P2& p0 = control[(i + k - 1) % k];
    const P2& p1 = control[i];
    const P2& p2 = control[(i + 1) % k];
    const P2& p3 = control[(i + 2) % k];
    // j stops short of kPerSegment, so the end of a segment is not duplicated as the start of the
    // next one.
    for (int j = 0; j < kPerSegment; ++j) {
      line.push_back(CatmullRom(p0, p1, p2, p3, double(j) / kPerSegment));
    }
  }
  // The last segment wraps to line[0], so cumulative.back() is the whole closed loop length.
  std::vector<double> cumulative(line.size() + 1, 0.0);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const P2& a = line[i];
    const P2& b = line[(i + 1) % line.size()];
    cumulative[i + 1] = cumulative[i] + std::hypot(b.x - a.x, b.z - a.z);
  }
  const double raw_length = cumulative.back();
  // This draw happens only when no length is given, which shifts every later draw from the same
  // seed.
  const double target = length_m > 0 ? length_m : rng.Range(4000.0, 5500.0);
  const double scale = target / raw_length;

  Track track;
  // For 5000 m this gives 2500 samples with a 2.0 m step; for 5001 m it gives 2501 samples with a
  // step of about 1.9996 m.
  const auto n = static_cast<std::size_t>(std::round(target / kSampleSpacing));
  track.length_ = target;
  track.step_ = target / static_cast<double>(n);

  // Resample at equal arc length.
  std::vector<P2> pts(n);
  std::size_t seg = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // s is in unscaled spline units and only grows, so seg can only move forward.
    const double s = static_cast<double>(i) * track.step_ / scale;
    while (cumulative[seg + 1] < s) {
      ++seg;
    }
    const double span = cumulative[seg + 1] - cumulative[seg];
    const double f = span > 0 ? (s - cumulative[seg]) / span : 0;
    const P2& a = line[seg];
    const P2& b = line[(seg + 1) % line.size()];
    pts[i] = {(a.x + (b.x - a.x) * f) * scale, (a.z + (b.z - a.z) * f) * scale};
  }

  // Heading and a smoothed curvature.
  std::vector<double> heading(n);
  for (std::size_t i = 0; i < n; ++i) {
    const P2& prev = pts[(i + n - 1) % n];
    const P2& next = pts[(i + 1) % n];
    heading[i] = std::atan2(next.z - prev.z, next.x - prev.x);
  }
  std::vector<double> raw_curv(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Wrapping into [-pi, pi] stops a heading that crosses +-pi from showing a 2 pi jump; the
    // difference spans two steps.
    double dh = heading[(i + 1) % n] - heading[(i + n - 1) % n];
    while (dh > kPi) {
      dh -= 2 * kPi;
    }
    while (dh < -kPi) {
      dh += 2 * kPi;
    }
    raw_curv[i] = dh / (2 * track.step_);
  }
  // A 13-sample moving average, about 26 m at 2 m spacing.
  constexpr int kSmooth = 6;
  std::vector<double> curv(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = -kSmooth; j <= kSmooth; ++j) {
      sum += raw_curv[(i + n + j) % n];
    }
    curv[i] = sum / (2 * kSmooth + 1);
  }

  // Start line 60 % of the way along the longest straight.
  std::size_t best_start = 0, best_len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Only samples that begin a straight run count, meaning the previous sample is curved; a
    // threshold of 0.0025 1/m means a radius above 400 m. If the track has no curved sample,
    // best_len stays 0 and the origin is sample 0.
    if (std::abs(curv[i]) >= 0.0025 || std::abs(curv[(i + n - 1) % n]) < 0.0025) continue;
    std::size_t len = 0;
    while (len < n && std::abs(curv[(i + len) % n]) < 0.0025) {
      ++len;
    }
    if (len > best_len) {
      best_len = len;
      best_start = i;
    }
  }
  // With a straight starting at 100 and 200 samples long, the origin is 100 + 120 = 220.
  const std::size_t origin = (best_start + best_len * 6 / 10) % n;

  const double phase1 = rng.Range(0, 2 * kPi);
  const double phase2 = rng.Range(0, 2 * kPi);
  const double amp1 = rng.Range(3.0, 9.0);
  const double amp2 = rng.Range(1.0, 4.0);
  track.samples_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t src = (origin + i) % n;
    // u covers one lap, so the elevation and its slope join up at the line; slope is dy/dd, hence
    // the 2 pi / target factor.
    const double u = 2 * kPi * static_cast<double>(i) / static_cast<double>(n);
    TrackPoint& p = track.samples_[i].point;
    p.x = pts[src].x;
    p.z = pts[src].z;
    p.y = amp1 * std::sin(u + phase1) + amp2 * std::sin(2 * u + phase2);
    p.slope =
        (amp1 * std::cos(u + phase1) + 2 * amp2 * std::cos(2 * u + phase2)) * 2 * kPi / target;
    p.dir_x = std::cos(heading[src]);
    p.dir_z = std::sin(heading[src]);
    p.curvature = curv[src];
  }

  // Speed profile: cornering limit, then acceleration forwards and braking backwards, twice
  // round so the profile closes on itself.
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = std::abs(track.samples_[i].point.curvature);
    // From v^2 * curvature = lateral grip: a curvature of 0.06 gives sqrt(400) = 20 m/s.
    v[i] =
        c > 1e-9 ? std::clamp(std::sqrt(kLateralGrip / c), kMinCornerSpeed, kTopSpeed) : kTopSpeed;
  }
  std::vector<double> limit = v;
  // The second pass lets sample 0 use the speed carried round from the end of the lap.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < n; ++i) {
      const double prev = v[(i + n - 1) % n];
      v[i] = std::min(limit[i], std::sqrt(prev * prev + 2 * Acceleration(prev) * track.step_));
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k2 = n; k2-- > 0;) {
      const double next = v[(k2 + 1) % n];
      v[k2] = std::min(v[k2], std::sqrt(next * next + 2 * kBraking * track.step_));
    }
  }
  // The lap time sums step / speed over all samples.
  double lap_time = 0;
  for (std::size_t i = 0; i < n; ++i) {
    track.samples_[i].speed = v[i];
    lap_time += track.step_ / v[i];
  }
  track.reference_lap_time_ = lap_time;

  // Turns: runs of notable curvature.
  bool in_turn = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Above 0.006 1/m, a radius under about 167 m; each entry into such a run counts as one turn.
    const bool turning = std::abs(track.samples_[i].point.curvature) > 0.006;
    if (turning && !in_turn) ++track.turns_;
    in_turn = turning;
  }

  track.sector_ends_ = {target * rng.Range(0.30, 0.36), target * rng.Range(0.63, 0.70)};
  const double straight = static_cast<double>(best_len) * track.step_;
  // With the origin at 60 % of the straight, the pit entry, 0.55 of the straight before the line,
  // and the pit exit, 0.35 after it, fall on that straight unless the clamps take over.
  track.pit_entry_ = target - std::clamp(straight * 0.55, 150.0, 320.0);
  track.pit_exit_ = std::clamp(straight * 0.35, 120.0, 260.0);
  return track;
}

TrackPoint Track::At(double d) const {
  // fmod keeps the sign, so -10 on a 5000 m track becomes 4990 after the correction.
  d = std::fmod(d, length_);
  if (d < 0) d += length_;
  const double f = d / step_;
  const auto i = static_cast<std::size_t>(f);
  const double w = f - static_cast<double>(i);
  const TrackPoint& a = SampleAt(i).point;
  const TrackPoint& b = SampleAt(i + 1).point;
  TrackPoint p;
  p.x = a.x + (b.x - a.x) * w;
  p.y = a.y + (b.y - a.y) * w;
  p.z = a.z + (b.z - a.z) * w;
  p.slope = a.slope + (b.slope - a.slope) * w;
  p.curvature = a.curvature + (b.curvature - a.curvature) * w;
  const double dx = a.dir_x + (b.dir_x - a.dir_x) * w;
  const double dz = a.dir_z + (b.dir_z - a.dir_z) * w;
  // A blend of two unit vectors is shorter than one, so it is normalised again.
  const double norm = std::hypot(dx, dz);
  p.dir_x = dx / norm;
  p.dir_z = dz / norm;
  return p;
}

double Track::CurvatureAt(double d) const {
  d = std::fmod(d, length_);
  if (d < 0) d += length_;
  const double f = d / step_;
  const auto i = static_cast<std::size_t>(f);
  const double a = SampleAt(i).point.curvature;
  return a + (SampleAt(i + 1).point.curvature - a) * (f - static_cast<double>(i));
}

double Track::ReferenceSpeed(double d) const {
  d = std::fmod(d, length_);
  if (d < 0) d += length_;
  const double f = d / step_;
  const auto i = static_cast<std::size_t>(f);
  const double w = f - static_cast<double>(i);
  return SampleAt(i).speed + (SampleAt(i + 1).speed - SampleAt(i).speed) * w;
}

// Sector boundaries are exclusive upper bounds: a distance exactly at sector_ends_[0] is already
// in sector 1.
int Track::SectorAt(double d) const {
  d = std::fmod(d, length_);
  if (d < 0) d += length_;
  if (d < sector_ends_[0]) return 0;
  if (d < sector_ends_[1]) return 1;
  return 2;
}

}  // namespace stintra::simfeed
