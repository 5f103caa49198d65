#include "truth.h"

#include <fmt/format.h>

namespace stintra::e2e {

namespace {

std::string NameOf(const simfeed::Entrant& e, const Conventions& how) {
  return how.firstNames ? e.first_name : e.name;
}

}  // namespace

std::optional<double> FindMoment(const simfeed::RaceOptions& options, const Conventions& how,
                                 const std::vector<SeenDriver>& drivers, double until,
                                 std::string* why) {
  simfeed::Race race(options);
  std::map<std::string, int> byName;
  for (const auto& e : race.Entrants()) {
    byName[NameOf(e, how)] = e.id;
  }
  for (const auto& d : drivers) {
    if (!byName.contains(d.name)) {
      *why = fmt::format("driver {:?} is not in the emulator's field", d.name);
      return std::nullopt;
    }
  }
  std::size_t best = 0;
  std::string bestWhy;
  for (double t = 0; t <= until; t += simfeed::Race::kStep) {
    race.AdvanceTo(t);
    const auto timing = race.Timing();
    const int started = how.lapsStarted && race.Session().phase != simfeed::Phase::kCountdown;
    std::size_t matched = 0;
    std::string differs;
    for (const auto& d : drivers) {
      const auto& truth = timing[static_cast<std::size_t>(byName[d.name])];
      const int laps = truth.laps + started;
      if (laps == d.laps && (!how.places || truth.place == d.place)) {
        ++matched;
      } else if (differs.empty()) {
        differs = fmt::format("{}: laps {} place {}, emulator laps {} place {}", d.name, d.laps,
                              d.place, laps, truth.place);
      }
    }
    if (matched == drivers.size()) return race.Time();
    if (matched > best) {
      best = matched;
      bestWhy = fmt::format("at race time {:.2f}s {} of {} drivers matched; {}", race.Time(),
                            matched, drivers.size(), differs);
    }
  }
  *why = bestWhy.empty() ? "no driver ever matched" : bestWhy;
  return std::nullopt;
}

std::map<std::pair<std::string, int>, double> LapTimes(const simfeed::RaceOptions& options,
                                                       const Conventions& how, double until) {
  simfeed::Race race(options);
  std::map<std::pair<std::string, int>, double> out;
  std::uint64_t seen = 0;
  for (double t = 0; t <= until; t += 10) {
    race.AdvanceTo(t);
    for (const auto& e : race.EventsSince(seen)) {
      seen = e.sequence;
      if (e.kind != simfeed::EventKind::kLapCompleted || e.session != 0) continue;
      out[{NameOf(race.Entrants()[static_cast<std::size_t>(e.car)], how), e.lap}] = e.lap_time;
    }
  }
  return out;
}

}  // namespace stintra::e2e
