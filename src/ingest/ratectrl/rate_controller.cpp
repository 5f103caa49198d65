#include "ingest/ratectrl/rate_controller.h"

namespace stintra::ingest::ratectrl {

base::Duration MinInterval(State state) {
  switch (state) {
    case StateIdle:
      return std::chrono::milliseconds(1000);
    case StateRestricted:
      return std::chrono::milliseconds(100);
    case StateBurst:
      return std::chrono::milliseconds(20);
    case StateNormal:
      break;
  }
  return std::chrono::milliseconds(40);
}

State RateController::classify(base::WallTime now, const Inputs& in) {
  // A speed that is not a number is not slow.
  if (in.SpeedMS < cfg_.LowSpeedMS) {
    if (!lowSpeedActive_) {
      lowSpeedSince_ = now;
      lowSpeedActive_ = true;
    }
  } else {
    lowSpeedActive_ = false;
  }

  if (prevSeen_) {
    if (in.Gear != prevGear_) lastGearChange_ = now;
    if (in.LapNumber != prevLapNumber_ || in.Sector != prevSector_) lastBoundary_ = now;
  }
  prevSeen_ = true;
  prevGear_ = in.Gear;
  prevLapNumber_ = in.LapNumber;
  prevSector_ = in.Sector;

  if (in.InPitLane) return StateIdle;
  if (lowSpeedActive_ && now - lowSpeedSince_ >= cfg_.LowSpeedHold) return StateIdle;
  const auto phase = static_cast<std::uint8_t>(in.SessionPhase);
  if (phase >= 1 && phase <= 3) return StateRestricted;
  if (in.Brake > cfg_.BrakeMin) return StateBurst;
  if (lastGearChange_ && now - *lastGearChange_ <= cfg_.GearChangeWindow) return StateBurst;
  if (!lastBoundary_) return StateNormal;
  return now - *lastBoundary_ <= cfg_.BoundaryWindow ? StateBurst : StateNormal;
}

std::pair<State, bool> RateController::Step(base::WallTime now, const Inputs& in) {
  const State state = classify(now, in);
  const bool emit = !emittedOnce_ || now - lastEmitTime_ >= MinInterval(state);
  if (emit) {
    emittedOnce_ = true;
    lastEmitTime_ = now;
  }
  return {state, emit};
}

}  // namespace stintra::ingest::ratectrl
