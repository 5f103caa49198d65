/*
 * Runs a timed soak of the agent against repeated cloud outages and reports whether memory or
 * threads grew. RunSoak sleeps to each moment that SampleTimes lists and reads the agent through
 * the rig. At an outage moment it keeps that sample as a steady reading and then asks the rig to
 * start the outage. Growth measures resident memory and threads against a starting steady reading.
 * The table and the JSON both take their targets from Growth through CheckSoakTargets.
 */
#include "soak.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

namespace stintra::bench {
namespace {

// Resident growth must stay below this many MB; thread growth has no allowance at all.
constexpr double kRssGrowthLimitMB = 1;

double DurationSeconds(const SoakSettings& settings) {
  return settings.minutes * 60;
}

// Minutes and seconds since the start, e.g. "12:30".
std::string Clock(double seconds) {
  // Rounds to whole seconds first: 750.4 s becomes 750, shown as "12:30"; minutes do not wrap at
  // an hour.
  const auto whole = static_cast<long>(std::lround(seconds));
  return fmt::format("{:02}:{:02}", whole / 60, whole % 60);
}

std::string ReadingName(const SteadyReading& reading) {
  return reading.beforeOutage > 0 ? fmt::format("before outage {}", reading.beforeOutage) : "end";
}

// The moments a sample is taken, in seconds from the start, each with the outage that starts
// right after it (0 for none): every kSoakSampleEverySeconds, at each outage and at the end.
std::map<double, int> SampleTimes(const SoakSettings& settings) {
  const double end = DurationSeconds(settings);
  std::map<double, int> outageAfter;
  // The strict < leaves the end to be added once, below.
  for (int n = 1; n * kSoakSampleEverySeconds < end; ++n) {
    outageAfter[n * kSoakSampleEverySeconds] = 0;
  }
  const std::vector<double> outages = OutageTimes(settings);
  for (std::size_t i = 0; i < outages.size(); ++i) {
    // An outage moment that matches a regular one shares a single entry, which then carries the
    // outage number.
    outageAfter[outages[i]] = static_cast<int>(i + 1);
  }
  outageAfter[end] = 0;
  return outageAfter;
}

std::optional<SoakSample> TakeSample(const SoakRig& rig,
                                     std::chrono::steady_clock::time_point start) {
  // A failed read is taken to mean the agent has exited.
  const auto stats = rig.readAgent();
  if (!stats) return std::nullopt;
  return SoakSample{
      .atSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      .rssMB = static_cast<double>(stats->rssKb) / 1024,
      .peakRssMB = static_cast<double>(stats->peakRssKb) / 1024,
      .threads = stats->threads,
      .cpuSeconds = stats->cpuSeconds,
  };
}

void PrintSample(const SoakSample& s) {
  fmt::print(stderr, "soak: {} rss {:.1f} MB (peak {:.1f} MB), {} threads\n", Clock(s.atSeconds),
             s.rssMB, s.peakRssMB, s.threads);
}

nlohmann::json SampleJson(const SoakSample& s) {
  return {{"atSeconds", s.atSeconds},
          {"rssMB", s.rssMB},
          {"peakRssMB", s.peakRssMB},
          {"threads", s.threads},
          {"cpuSeconds", s.cpuSeconds}};
}

nlohmann::json SettingsJson(const SoakRecord& record) {
  const SoakSettings& s = record.settings;
  return {{"minutes", s.minutes},
          {"outageEverySeconds", s.outageEverySeconds},
          {"outageSeconds", s.outageSeconds},
          {"sampleEverySeconds", kSoakSampleEverySeconds},
          {"sources", record.sources},
          {"cores", record.machine.cores},
          {"host", record.machine.host}};
}

std::string GrowthNote(const SoakGrowth& growth) {
  if (growth.warmUpLeftOut) {
    return "growth: from the reading before outage 2 (the first outage cycle is the warm-up)\n";
  }
  return "growth: fewer than two outages, so from the reading before outage 1 (warm-up "
         "included)\n";
}

}  // namespace

std::optional<std::string> SoakSettingsProblem(const SoakSettings& settings) {
  // Written as !(x > 0) so that NaN fails too.
  if (!(settings.minutes > 0)) return "the soak needs --minutes above 0";
  if (!(settings.outageEverySeconds > 0) || !(settings.outageSeconds > 0)) {
    return "--outage-every and --outage-seconds must be above 0";
  }
  if (settings.outageSeconds >= settings.outageEverySeconds) {
    return "--outage-seconds must be shorter than --outage-every";
  }
  if (OutageTimes(settings).empty()) {
    // Needs two periods in all: e.g. outages every 90 s need 180 s, so at least 3 minutes.
    return fmt::format(
        "{} minutes leave no room for an outage every {} s (each needs a whole period after it): "
        "run at least {:.0f} minutes or shorten --outage-every",
        settings.minutes, settings.outageEverySeconds,
        std::ceil(2 * settings.outageEverySeconds / 60));
  }
  return std::nullopt;
}

std::vector<double> OutageTimes(const SoakSettings& settings) {
  std::vector<double> out;
  const double every = settings.outageEverySeconds;
  // An outage is placed only if a whole period follows it before the end. For example, 10 minutes
  // with one every 120 s gives 120, 240, 360 and 480 s: 480 + 120 fits within 600, while 600 + 120
  // does not. The start and the end are never outage moments.
  for (int n = 1; (n + 1) * every <= DurationSeconds(settings); ++n) {
    out.push_back(n * every);
  }
  return out;
}

std::optional<SoakRecord> RunSoak(const SoakSettings& settings, const SoakRig& rig,
                                  std::string* why) {
  SoakRecord record;
  record.settings = settings;
  const auto start = std::chrono::steady_clock::now();
  // The map iterates in ascending time, so the samples come in order.
  for (const auto& [atSeconds, outage] : SampleTimes(settings)) {
    // Sleeping to an absolute time measured from the start keeps the schedule from drifting by the
    // time each sample takes.
    std::this_thread::sleep_until(start +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(atSeconds)));
    const auto sample = TakeSample(rig, start);
    if (!sample) {
      *why = fmt::format("the agent exited {} into the soak", Clock(atSeconds));
      return std::nullopt;
    }
    PrintSample(*sample);
    record.samples.push_back(*sample);
    if (outage == 0) continue;
    // The sample taken just before each outage becomes a steady reading, numbered by the outage it
    // precedes.
    record.steady.push_back({outage, *sample});
    if (!rig.startOutage(settings.outageSeconds)) {
      *why = fmt::format("the dev server did not take outage {}", outage);
      return std::nullopt;
    }
    fmt::print(stderr, "soak: {} outage {}: the cloud drops and refuses connections for {} s\n",
               Clock(sample->atSeconds), outage, settings.outageSeconds);
  }
  // The end reading is the last sample, taken at the end moment, which SampleTimes always includes
  // and which is never an outage moment.
  record.steady.push_back({0, record.samples.back()});
  return record;
}

// Measures from the reading before outage 2 when it exists, leaving out the first cycle as
// warm-up, else from the first reading. Each later reading is compared with it and the largest
// rise is kept: from 40.0 MB, readings of 40.6 and 40.3 give 0.6. The first comparison is the
// start with itself, so a fall never shows as negative growth.
SoakGrowth Growth(const std::vector<SteadyReading>& steady) {
  if (steady.empty()) return {};
  const auto beforeOutage2 = std::ranges::find(steady, 2, &SteadyReading::beforeOutage);
  SoakGrowth growth;
  growth.warmUpLeftOut = beforeOutage2 != steady.end();
  const auto from = growth.warmUpLeftOut ? beforeOutage2 : steady.begin();
  growth.from = *from;
  for (auto it = from; it != steady.end(); ++it) {
    growth.rssMB = std::max(growth.rssMB, it->sample.rssMB - from->sample.rssMB);
    growth.threads = std::max(growth.threads, it->sample.threads - from->sample.threads);
  }
  return growth;
}

// Both checks are made on every soak, whatever its length.
std::vector<TargetCheck> CheckSoakTargets(const SoakGrowth& growth) {
  return {
      {"soak", fmt::format("resident growth below {} MB", kRssGrowthLimitMB), growth.rssMB,
       growth.rssMB < kRssGrowthLimitMB},
      {"soak", "no thread growth", static_cast<double>(growth.threads), growth.threads == 0},
  };
}

std::string FormatSoakTable(const SoakRecord& record) {
  std::vector<std::vector<std::string>> rows{
      {"steady reading", "at", "resident MB", "peak resident MB", "threads"}};
  for (const SteadyReading& r : record.steady) {
    rows.push_back({ReadingName(r), Clock(r.sample.atSeconds),
                    fmt::format("{:.1f}", r.sample.rssMB),
                    fmt::format("{:.1f}", r.sample.peakRssMB), std::to_string(r.sample.threads)});
  }
  const SoakGrowth growth = Growth(record.steady);
  return fmt::format("soak: {}, {} min, an outage of {} s every {} s\n\n", record.sources,
                     record.settings.minutes, record.settings.outageSeconds,
                     record.settings.outageEverySeconds) +
         FormatGrid(rows) + "\n" + GrowthNote(growth) + FormatTargets(CheckSoakTargets(growth));
}

nlohmann::json SoakToJson(const SoakRecord& record) {
  nlohmann::json samples = nlohmann::json::array();
  for (const SoakSample& s : record.samples) {
    samples.push_back(SampleJson(s));
  }
  nlohmann::json steady = nlohmann::json::array();
  for (const SteadyReading& r : record.steady) {
    nlohmann::json reading = SampleJson(r.sample);
    reading["reading"] = ReadingName(r);
    steady.push_back(reading);
  }
  // Growth is computed here the same way as in FormatSoakTable, so the text and JSON targets
  // agree.
  const SoakGrowth growth = Growth(record.steady);
  nlohmann::json targets = nlohmann::json::array();
  for (const TargetCheck& t : CheckSoakTargets(growth)) {
    targets.push_back({{"target", t.text}, {"value", t.value}, {"met", t.met}});
  }
  return {{"settings", SettingsJson(record)},
          {"samples", samples},
          {"steady", steady},
          {"growth",
           {{"from", ReadingName(growth.from)},
            {"warmUpLeftOut", growth.warmUpLeftOut},
            {"rssMB", growth.rssMB},
            {"threads", growth.threads}}},
          {"targets", targets}};
}

}  // namespace stintra::bench
