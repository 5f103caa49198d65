#pragma once

// Per-car motion-frame rate: a small state machine that classifies each sample and lets a
// motion frame through when the class's minimum interval has passed since the last one.
// Times are the samples' own time stamps, never the clock at processing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/time.h"
#include "model/model.h"

namespace stintra::ingest::ratectrl {

enum class State : std::uint8_t {
  StateNormal = 0,      // 25 Hz
  StateIdle = 1,        // 1 Hz: in the pit lane, or slow for the hold time
  StateRestricted = 2,  // 10 Hz: formation, yellow procedure, full-course yellow
  StateBurst = 3,       // 50 Hz: braking, just after a gear change or a lap/sector boundary
};

using enum State;

// The minimum interval between two motion frames of one car in `state`.
base::Duration MinInterval(State state);

struct Thresholds {
  double LowSpeedMS = 1.0;
  base::Duration LowSpeedHold = std::chrono::seconds(2);
  double BrakeMin = 0.05;
  base::Duration GearChangeWindow = std::chrono::milliseconds(500);
  base::Duration BoundaryWindow = std::chrono::seconds(3);
};

// One step's view of a sample.
struct Inputs {
  double SpeedMS = 0;
  bool InPitLane = false;
  model::SessionPhase SessionPhase = model::SessionPhase::kGreen;
  double Brake = 0;
  std::int32_t Gear = 0;
  std::int32_t LapNumber = 0;
  std::int32_t Sector = 0;
};

class RateController {
 public:
  explicit RateController(Thresholds cfg = {}) : cfg_(cfg) {}

  // Classifies the sample and decides whether its motion frame goes out.
  std::pair<State, bool> Step(base::WallTime now, const Inputs& in);

 private:
  State classify(base::WallTime now, const Inputs& in);

  Thresholds cfg_;
  base::WallTime lowSpeedSince_{};
  bool lowSpeedActive_ = false;
  bool prevSeen_ = false;
  std::int32_t prevGear_ = 0;
  std::int32_t prevLapNumber_ = 0;
  std::int32_t prevSector_ = 0;
  std::optional<base::WallTime> lastGearChange_;
  std::optional<base::WallTime> lastBoundary_;
  bool emittedOnce_ = false;
  base::WallTime lastEmitTime_{};
};

}  // namespace stintra::ingest::ratectrl
