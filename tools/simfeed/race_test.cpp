#include "simfeed/race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace stintra::simfeed {
namespace {

RaceOptions Options(std::uint64_t seed, int cars = 10, int laps = 6) {
  RaceOptions o;
  o.seed = seed;
  o.cars = cars;
  o.laps = laps;
  return o;
}

// Runs until the session is over (or the limit), collecting events.
std::vector<RaceEvent> RunToEnd(Race& race, double limit_s = 4000) {
  std::vector<RaceEvent> events;
  for (double t = 1; t < limit_s && race.Session().phase != Phase::kOver; t += 1) {
    race.AdvanceTo(t);
    for (const RaceEvent& e : race.EventsSince(events.empty() ? 0 : events.back().sequence)) {
      events.push_back(e);
    }
  }
  return events;
}

TEST(RaceTest, SameSeedSameRaceWhateverTheStepping) {
  Race coarse(Options(42));
  Race fine(Options(42));
  coarse.AdvanceTo(300);
  for (double t = 0; t <= 300; t += 0.037) {
    fine.AdvanceTo(t);
  }
  fine.AdvanceTo(300);
  for (int car = 0; car < coarse.Cars(); ++car) {
    const CarSample a = coarse.Sample(car, 300);
    const CarSample b = fine.Sample(car, 300);
    EXPECT_EQ(a.pos.x, b.pos.x);
    EXPECT_EQ(a.speed, b.speed);
    EXPECT_EQ(a.gear, b.gear);
  }
  Race other(Options(43));
  other.AdvanceTo(300);
  EXPECT_NE(other.Sample(0, 300).pos.x, coarse.Sample(0, 300).pos.x);
}

TEST(RaceTest, TrackIsAClosedCircuitOfTheRequestedLength) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5}) {
    const Track track = Track::Generate(seed, 4800);
    EXPECT_DOUBLE_EQ(track.Length(), 4800);
    const TrackPoint start = track.At(0);
    const TrackPoint end = track.At(4800 - 0.01);
    EXPECT_LT(std::hypot(start.x - end.x, start.z - end.z), 0.5) << seed;
    EXPECT_LT(track.SectorEnd(0), track.SectorEnd(1));
    EXPECT_GT(track.ReferenceLapTime(), 60);
    EXPECT_LT(track.ReferenceLapTime(), 130);
    EXPECT_LT(std::abs(start.curvature), 0.0025);  // the line is on a straight
  }
}

TEST(RaceTest, LapsSectorsPitStopsAndTheFinishAddUp) {
  Race race(Options(9));
  const std::vector<RaceEvent> events = RunToEnd(race);
  ASSERT_EQ(race.Session().phase, Phase::kOver);
  const std::vector<CarTiming> timing = race.Timing();

  std::set<int> places;
  for (const CarTiming& t : timing) {
    places.insert(t.place);
    EXPECT_EQ(t.finish, FinishState::kFinished);
    EXPECT_EQ(t.pit_stops, 1) << "car " << t.car;  // fuel for about 60 % of the race
    EXPECT_GT(t.best_sector1, 0);
    EXPECT_LT(t.best_sector1, t.best_sector2);
    EXPECT_LT(t.best_sector2, t.best_lap);
    EXPECT_LE(t.best_lap, t.last_lap);
  }
  EXPECT_EQ(places.size(), timing.size());
  const auto winner =
      std::find_if(timing.begin(), timing.end(), [](const CarTiming& t) { return t.place == 1; });
  EXPECT_EQ(winner->laps, 6);

  // Each completed lap is reported once, with the time the standings show as its last lap.
  for (const CarTiming& t : timing) {
    std::vector<RaceEvent> laps;
    for (const RaceEvent& e : events) {
      if (e.kind == EventKind::kLapCompleted && e.car == t.car) laps.push_back(e);
    }
    ASSERT_EQ(static_cast<int>(laps.size()), t.laps);
    EXPECT_EQ(laps.back().lap, t.laps);
    EXPECT_DOUBLE_EQ(laps.back().lap_time, t.last_lap);
  }
}

TEST(RaceTest, CarsSitInThePitBoxDuringTheirStop) {
  Race race(Options(9, 4));
  bool seen_stopped = false;
  for (double t = 1; t < 2000 && !seen_stopped; t += 0.5) {
    race.AdvanceTo(t);
    for (int car = 0; car < race.Cars(); ++car) {
      const CarSample s = race.Sample(car, race.Time());
      if (!s.in_pit_box) continue;
      seen_stopped = true;
      EXPECT_TRUE(s.in_pit_lane);
      EXPECT_EQ(s.speed, 0);
      EXPECT_EQ(s.gear, 0);
    }
  }
  EXPECT_TRUE(seen_stopped);
}

TEST(RaceTest, StartsANewSessionAMinuteAfterTheLastCarFinished) {
  Race race(Options(2, 3, 2));
  RunToEnd(race);
  const double over = race.Time();
  race.AdvanceTo(over + 61);
  EXPECT_EQ(race.Session().number, 1);
  EXPECT_EQ(race.Session().phase, Phase::kCountdown);
  EXPECT_LT(race.SessionTime(), 2);
  for (const CarTiming& t : race.Timing()) {
    EXPECT_EQ(t.laps, 0);
  }
}

TEST(RaceTest, RainAndYellowsAppearWhenAsked) {
  RaceOptions o = Options(4, 6, 12);
  o.rain = true;
  o.yellow_flags = true;
  Race race(o);
  double wettest = 0;
  bool full_course = false;
  for (double t = 1; t < 1500; t += 1) {
    race.AdvanceTo(t);
    wettest = std::max(wettest, race.Session().wetness);
    full_course = full_course || race.Session().phase == Phase::kFullCourseYellow ||
                  race.Session().yellow_sector >= 0;
  }
  EXPECT_GT(wettest, 0.1);
  EXPECT_TRUE(full_course);
}

}  // namespace
}  // namespace stintra::simfeed
