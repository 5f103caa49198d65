#pragma once

// What the emulator published: its race is a function of the seed, so the test replays it.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simfeed/race.h"

namespace stintra::e2e {

// A driver as the ingest service rebuilt him.
struct SeenDriver {
  std::string name;
  int laps = 0;
  int place = 0;  // 0: the source gives none
};

// How a simulator reports what the race has.
struct Conventions {
  bool firstNames = false;   // drivers go by first name only (Assetto Corsa's player)
  bool lapsStarted = false;  // the lap count is the laps started once racing (iRacing)
  bool places = true;        // places are reported
};

// The first race time within [0, until] at which every driver's completed laps (and place, when
// given) equal the race's. Drivers are found by name. Without one, `why` tells the closest
// moment and what differed there.
std::optional<double> FindMoment(const simfeed::RaceOptions& options, const Conventions& how,
                                 const std::vector<SeenDriver>& drivers, double until,
                                 std::string* why);

// Lap times (seconds) by driver name (as the simulator names him) and completed lap number, of
// the laps completed within [0, until].
std::map<std::pair<std::string, int>, double> LapTimes(const simfeed::RaceOptions& options,
                                                       const Conventions& how, double until);

}  // namespace stintra::e2e
