#include "ingest/ratectrl/rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/clock.h"

namespace stintra::ingest::ratectrl {
namespace {

using std::chrono::milliseconds;

struct Sample {
  base::Duration at;  // after the first sample
  Inputs in;
};

Inputs Moving() {
  return Inputs{.SpeedMS = 40};
}

Inputs With(void (*edit)(Inputs&)) {
  Inputs in = Moving();
  edit(in);
  return in;
}

TEST(RateControllerTest, ClassifiesTheLastSampleOfEachSequence) {
  const Inputs slow = With([](Inputs& in) { in.SpeedMS = 0.5; });
  const Inputs gear4 = With([](Inputs& in) { in.Gear = 4; });
  const Inputs sector2 = With([](Inputs& in) { in.Sector = 2; });
  const struct {
    const char* name;
    std::vector<Sample> steps;
    State want;
  } cases[] = {
      {"moving", {{milliseconds(0), Moving()}}, StateNormal},
      {"pit lane", {{milliseconds(0), With([](Inputs& in) { in.InPitLane = true; })}}, StateIdle},
      {"slow for less than the hold",
       {{milliseconds(0), slow}, {milliseconds(1999), slow}},
       StateNormal},
      {"slow for the hold", {{milliseconds(0), slow}, {milliseconds(2000), slow}}, StateIdle},
      {"exactly the low-speed limit is not slow",
       {{milliseconds(0), With([](Inputs& in) { in.SpeedMS = 1.0; })},
        {milliseconds(5000), With([](Inputs& in) { in.SpeedMS = 1.0; })}},
       StateNormal},
      {"a speed that is not a number is not slow",
       {{milliseconds(0), With([](Inputs& in) { in.SpeedMS = NAN; })},
        {milliseconds(5000), With([](Inputs& in) { in.SpeedMS = NAN; })}},
       StateNormal},
      {"speeding up ends the slow period",
       {{milliseconds(0), slow}, {milliseconds(1500), Moving()}, {milliseconds(2500), slow}},
       StateNormal},
      {"formation",
       {{milliseconds(0),
         With([](Inputs& in) { in.SessionPhase = model::SessionPhase::kFormation; })}},
       StateRestricted},
      {"full-course yellow",
       {{milliseconds(0),
         With([](Inputs& in) { in.SessionPhase = model::SessionPhase::kFullCourseYellow; })}},
       StateRestricted},
      {"session phase 4 does not restrict",
       {{milliseconds(0),
         With([](Inputs& in) { in.SessionPhase = static_cast<model::SessionPhase>(4); })}},
       StateNormal},
      {"pit lane beats a restricted phase",
       {{milliseconds(0), With([](Inputs& in) {
           in.InPitLane = true;
           in.SessionPhase = model::SessionPhase::kFormation;
         })}},
       StateIdle},
      {"brake at the minimum is not braking",
       {{milliseconds(0), With([](Inputs& in) { in.Brake = 0.05; })}},
       StateNormal},
      {"brake above the minimum",
       {{milliseconds(0), With([](Inputs& in) { in.Brake = 0.06; })}},
       StateBurst},
      {"first sample records the gear without a change", {{milliseconds(0), gear4}}, StateNormal},
      {"500 ms after a gear change",
       {{milliseconds(0), Moving()}, {milliseconds(100), gear4}, {milliseconds(600), gear4}},
       StateBurst},
      {"501 ms after a gear change",
       {{milliseconds(0), Moving()}, {milliseconds(100), gear4}, {milliseconds(601), gear4}},
       StateNormal},
      {"3 s after a sector change",
       {{milliseconds(0), Moving()}, {milliseconds(10), sector2}, {milliseconds(3010), sector2}},
       StateBurst},
      {"3.001 s after a sector change",
       {{milliseconds(0), Moving()}, {milliseconds(10), sector2}, {milliseconds(3011), sector2}},
       StateNormal},
      {"a lap change is a boundary",
       {{milliseconds(0), Moving()},
        {milliseconds(10), With([](Inputs& in) { in.LapNumber = 2; })}},
       StateBurst},
  };
  base::ManualClock clock;
  for (const auto& c : cases) {
    RateController rc;
    const base::WallTime start = clock.Now();
    State last = StateNormal;
    for (const auto& s : c.steps)
      last = rc.Step(start + s.at, s.in).first;
    EXPECT_EQ(last, c.want) << c.name;
  }
}

// Counts the motion frames let through for `n` samples `every` apart.
int Emitted(const Inputs& in, int n, base::Duration every) {
  base::ManualClock clock;
  RateController rc;
  int emitted = 0;
  for (int i = 0; i < n; ++i) {
    if (rc.Step(clock.Now(), in).second) ++emitted;
    clock.Advance(every);
  }
  return emitted;
}

TEST(RateControllerTest, CapsMotionFramesPerClass) {
  const auto at60Hz = std::chrono::nanoseconds(1'000'000'000 / 60);
  const struct {
    const char* name;
    Inputs in;
    int samples;
    base::Duration every;
    int want;
  } cases[] = {
      {"pit lane at 60 Hz for 2 s: one a second", With([](Inputs& in) { in.InPitLane = true; }),
       120, at60Hz, 2},
      {"normal at 100 Hz for 1 s: 25 Hz", Moving(), 100, milliseconds(10), 25},
      {"braking at 100 Hz for 1 s: 50 Hz", With([](Inputs& in) { in.Brake = 0.5; }), 100,
       milliseconds(10), 50},
      {"yellow at 100 Hz for 1 s: 10 Hz",
       With([](Inputs& in) { in.SessionPhase = model::SessionPhase::kYellowProcedure; }), 100,
       milliseconds(10), 10},
      {"the first sample always goes", Moving(), 1, milliseconds(10), 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Emitted(c.in, c.samples, c.every), c.want) << c.name;
}

}  // namespace
}  // namespace stintra::ingest::ratectrl
