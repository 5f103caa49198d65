#pragma once

// The soak: the agent streams for a long time while the cloud goes down at a fixed period, and
// its resident memory and threads are read at the moments its queues have drained (just before
// each outage, and at the end). The first outage cycle is the warm-up; what grows after it is
// what a long race would leak.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "proc_stats.h"
#include "report.h"

namespace stintra::bench {

constexpr double kSoakSampleEverySeconds = 10;

struct SoakSettings {
  double minutes = 0;
  double outageEverySeconds = 300;
  double outageSeconds = 30;
};

// Why `settings` make no soak (no outage fits, an outage as long as its period), or nothing.
std::optional<std::string> SoakSettingsProblem(const SoakSettings& settings);

// When the cloud goes down, in seconds from the start: once a period, as long as a whole period
// follows before the end, so that the end reading is as settled as the ones before outages.
std::vector<double> OutageTimes(const SoakSettings& settings);

struct SoakSample {
  double atSeconds = 0;  // since the start of the soak
  double rssMB = 0;
  double peakRssMB = 0;
  int threads = 0;
  double cpuSeconds = 0;  // the agent's, since it started
};

// A reading taken once the queues have drained: just before outage `beforeOutage` (from 1),
// or at the end (0).
struct SteadyReading {
  int beforeOutage = 0;
  SoakSample sample;
};

struct SoakRecord {
  SoakSettings settings;
  std::string sources;  // what streamed, e.g. "rF2 64 + iRacing 20"
  MachineInfo machine;
  std::vector<SoakSample> samples;
  std::vector<SteadyReading> steady;
};

// What the soak drives.
struct SoakRig {
  // The agent's figures; nothing once it is gone.
  std::function<std::optional<e2e::ProcStats>()> readAgent;
  // Takes the cloud down for `seconds`; false when it did not take the order.
  std::function<bool(double seconds)> startOutage;
};

// Samples the agent every kSoakSampleEverySeconds and starts the outages in turn, printing a
// line per sample and outage to stderr; nothing (and `*why`) when the agent or the cloud went
// away.
std::optional<SoakRecord> RunSoak(const SoakSettings& settings, const SoakRig& rig,
                                  std::string* why);

// What grew from the reading after the warm-up (before outage 2; before outage 1 when the
// run had fewer than two outages) to the highest reading from there on.
struct SoakGrowth {
  SteadyReading from;
  bool warmUpLeftOut = false;
  double rssMB = 0;
  int threads = 0;
};
SoakGrowth Growth(const std::vector<SteadyReading>& steady);

std::vector<TargetCheck> CheckSoakTargets(const SoakGrowth& growth);

std::string FormatSoakTable(const SoakRecord& record);
nlohmann::json SoakToJson(const SoakRecord& record);

}  // namespace stintra::bench
