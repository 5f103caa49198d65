/*
 * Turns each scenario's per-run figures into a report. Over reduces a metric to median, min and
 * max across runs, and CheckTargets holds those medians to each scenario's targets. FormatTable
 * and ToJson both walk kMetrics, so the text and the JSON list the same metrics in the same order,
 * and each calls CheckTargets itself. UpdateResults merges one writer's JSON into a shared results
 * file.
 */
#include "report.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace stintra::bench {
namespace {

struct Metric {
  const char* key;
  const char* label;
  int decimals;
};

// Rows of the table and keys of the JSON, in this order; each key must match the name a run's
// RunFigures uses, and a key no run has gives a row of dashes and no JSON entry.
constexpr Metric kMetrics[] = {
    {"agentCpuPercent", "host CPU, % of one core", 2},
    {"baselineCpuPercent", "copy-only baseline CPU, %", 3},
    {"agentToBaseline", "host / baseline", 1},
    {"peakRssMB", "host peak resident, MB", 1},
    {"threads", "host threads", 0},
    {"wakeUpsPerSecond", "host thread wake-ups per second", 0},
    {"writeCallsPerSecond", "host write calls per second", 1},
    {"writeCallsPer1000Samples", "write calls per 1000 samples", 2},
    {"eventsMostInOneSecond", "events of one name, most in 1 s", 0},
    {"sessionBytesPerCarSecond", "sessions, B/car/s", 1},
    {"lapBytesPerCarSecond", "laps, B/car/s", 1},
    {"telemetryBytesPerCarSecond", "telemetry, B/car/s", 0},
    {"naiveToTelemetry", "whole Telemetry per sample / sent", 1},
    {"latencyP50Ms", "write -> receipt p50, ms", 1},
    {"latencyP99Ms", "write -> receipt p99, ms", 1},
    {"latencyMaxMs", "write -> receipt max, ms", 1},
};

// A write per sample would be 1000; the cache's writes come a few times a second.
constexpr double kExtraWritesPer1000SamplesLimit = 1;
// The least ratio that naiveToTelemetry must reach; it is checked for every scenario that has that
// figure.
constexpr double kSmallerAtLeast = 8;

// A dash when no run has the metric, the median alone for a single run or for runs that all agree,
// else "median (min-max)", e.g. "1.5 (1.2-1.9)" with one decimal.
std::string Cell(const Stat& s, int decimals) {
  if (s.count == 0) return "-";
  if (s.count == 1 || s.min == s.max) return fmt::format("{:.{}f}", s.median, decimals);
  return fmt::format("{:.{}f} ({:.{}f}-{:.{}f})", s.median, decimals, s.min, decimals, s.max,
                     decimals);
}

}  // namespace

// Runs without the metric are skipped rather than counted as 0, so count may be below runs.size();
// with none, the default Stat has count 0, which callers read as no figure.
Stat Over(const std::vector<RunFigures>& runs, const std::string& metric) {
  std::vector<double> v;
  for (const RunFigures& r : runs) {
    if (auto it = r.find(metric); it != r.end()) v.push_back(it->second);
  }
  if (v.empty()) return {};
  std::ranges::sort(v);
  const std::size_t n = v.size();
  // Even counts average the middle pair: runs of 3, 1, 2 and 4 sort to 1, 2, 3, 4, giving median
  // 2.5, min 1 and max 4.
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {static_cast<int>(n), median, v.front(), v.back()};
}

namespace {

const ScenarioResult* Find(const std::vector<ScenarioResult>& results, const std::string& name) {
  auto it = std::ranges::find(results, name, &ScenarioResult::name);
  return it == results.end() ? nullptr : &*it;
}

// The CPU and the write calls of `r` beyond the scenario its cost is measured against, when
// both ran.
void CheckCost(const ScenarioResult& r, const std::vector<ScenarioResult>& results,
               std::vector<TargetCheck>& out) {
  const ScenarioResult* base = Find(results, r.targets.costAgainst);
  // A costAgainst name with no matching scenario in this set adds no check rather than a missed
  // one.
  if (base == nullptr) return;
  const Stat cpu = Over(r.runs, "agentCpuPercent");
  const Stat baseCpu = Over(base->runs, "agentCpuPercent");
  if (cpu.count > 0 && baseCpu.count > 0 && r.targets.costCpuPercent > 0) {
    const double beyond = cpu.median - baseCpu.median;
    out.push_back(
        {r.name,
         fmt::format("CPU beyond {} below {}% of a core", base->name, r.targets.costCpuPercent),
         beyond, beyond < r.targets.costCpuPercent});
  }
  const Stat writes = Over(r.runs, "writeCallsPerSecond");
  const Stat baseWrites = Over(base->runs, "writeCallsPerSecond");
  const Stat samples = Over(r.runs, "samplesPerSecond");
  if (writes.count > 0 && baseWrites.count > 0 && samples.count > 0 && samples.median > 0) {
    // Extra write rate per 1000 samples: 12 calls/s against a base of 10 at 2000 samples/s gives 2
    // / 2000 * 1000 = 1, which is not below the limit of 1 and so is missed.
    const double beyond = (writes.median - baseWrites.median) / samples.median * 1000;
    out.push_back({r.name,
                   fmt::format("write calls beyond {} below {} per 1000 samples", base->name,
                               kExtraWritesPer1000SamplesLimit),
                   beyond, beyond < kExtraWritesPer1000SamplesLimit});
  }
}

}  // namespace

// Each set target adds a check only when some run has the metric, so a scenario lacking that
// figure drops the check; naiveToTelemetry has no per-scenario switch and is checked whenever
// present.
std::vector<TargetCheck> CheckTargets(const std::vector<ScenarioResult>& results) {
  std::vector<TargetCheck> out;
  for (const ScenarioResult& r : results) {
    // Records the median over runs and whether the given predicate holds for it.
    auto check = [&](const std::string& metric, const std::string& text, auto holds) {
      const Stat s = Over(r.runs, metric);
      if (s.count > 0) out.push_back({r.name, text, s.median, holds(s.median)});
    };
    const ScenarioTargets& t = r.targets;
    if (t.cpuPercent > 0) {
      check("agentCpuPercent", fmt::format("host CPU below {}% of a core", t.cpuPercent),
            [&](double v) { return v < t.cpuPercent; });
    }
    if (t.peakRssMB > 0) {
      check("peakRssMB", fmt::format("peak resident below {} MB", t.peakRssMB),
            [&](double v) { return v < t.peakRssMB; });
    }
    if (t.baselineRatio > 0) {
      check("agentToBaseline",
            fmt::format("host CPU at most {}x the copy-only floor", t.baselineRatio),
            [&](double v) { return v <= t.baselineRatio; });
    }
    if (t.latencyP99Ms > 0) {
      check("latencyP99Ms", fmt::format("motion-frame latency p99 below {} ms", t.latencyP99Ms),
            [&](double v) { return v < t.latencyP99Ms; });
    }
    if (t.latencyMaxMs > 0) {
      check("latencyMaxMs", fmt::format("motion-frame latency max below {} ms", t.latencyMaxMs),
            [&](double v) { return v < t.latencyMaxMs; });
    }
    check("naiveToTelemetry", fmt::format("telemetry at least {}x smaller", kSmallerAtLeast),
          [](double v) { return v >= kSmallerAtLeast; });
    if (t.eventsPerSecond > 0) {
      check("eventsMostInOneSecond",
            fmt::format("events of one name at most {} in any second", t.eventsPerSecond),
            [&](double v) { return v <= t.eventsPerSecond; });
    }
    // Cost checks need a second scenario from the same results, so they read the whole list and
    // not just r.
    if (!t.costAgainst.empty()) CheckCost(r, results, out);
  }
  return out;
}

std::string FormatGrid(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length; the widths grow to the longest row, and a short row just ends
    // with fewer cells.
    width.resize(std::max(width.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      width[i] = std::max(width[i], row[i].size());
    }
  }
  std::string out;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    out += "|";
    for (std::size_t i = 0; i < rows[n].size(); ++i) {
      out += i == 0 ? fmt::format(" {:<{}} |", rows[n][i], width[i])
                    : fmt::format(" {:>{}} |", rows[n][i], width[i]);
    }
    out += "\n";
    // The separator follows the head row only; its dashes span each width plus the cell's two
    // padding spaces.
    if (n == 0) {
      out += "|";
      for (std::size_t w : width) {
        out += std::string(w + 2, '-') + "|";
      }
      out += "\n";
    }
  }
  return out;
}

std::string FormatTargets(const std::vector<TargetCheck>& targets) {
  std::string out;
  for (const TargetCheck& t : targets) {
    out += fmt::format("{:<8} {:<54} {:>10.2f}  {}\n", t.scenario, t.text, t.value,
                       t.met ? "met" : "MISSED");
  }
  return out;
}

std::string FormatTable(const std::vector<ScenarioResult>& results) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head{"median (min-max)"};
  for (const ScenarioResult& r : results) {
    head.push_back(r.name);
  }
  rows.push_back(head);
  for (const Metric& m : kMetrics) {
    std::vector<std::string> row{m.label};
    for (const ScenarioResult& r : results) {
      row.push_back(Cell(Over(r.runs, m.key), m.decimals));
    }
    rows.push_back(row);
  }
  std::string out;
  for (const ScenarioResult& r : results) {
    out += fmt::format("{}: {}\n", r.name, r.title);
  }
  return out + "\n" + FormatGrid(rows) + "\n" + FormatTargets(CheckTargets(results));
}

nlohmann::json ToJson(const std::vector<ScenarioResult>& results, const RunInfo& info) {
  nlohmann::json doc{{"runs", info.runs},
                     {"secondsPerRun", info.seconds},
                     {"cores", info.machine.cores},
                     {"host", info.machine.host},
                     {"scenarios", nlohmann::json::array()},
                     {"targets", nlohmann::json::array()}};
  for (const ScenarioResult& r : results) {
    nlohmann::json metrics = nlohmann::json::object();
    for (const Metric& m : kMetrics) {
      const Stat s = Over(r.runs, m.key);
      // Metrics that no run has are left out of the JSON rather than written as zeros.
      if (s.count == 0) continue;
      nlohmann::json values = nlohmann::json::array();
      for (const RunFigures& run : r.runs) {
        if (auto it = run.find(m.key); it != run.end()) values.push_back(it->second);
      }
      metrics[m.key] = {{"median", s.median}, {"min", s.min}, {"max", s.max}, {"runs", values}};
    }
    doc["scenarios"].push_back({{"name", r.name}, {"title", r.title}, {"metrics", metrics}});
  }
  for (const TargetCheck& t : CheckTargets(results)) {
    doc["targets"].push_back(
        {{"scenario", t.scenario}, {"target", t.text}, {"median", t.value}, {"met", t.met}});
  }
  return doc;
}

MachineInfo ThisMachine() {
  // Zero-initialised, so a failed uname leaves empty strings; hardware_concurrency reports 0 when
  // it cannot tell.
  utsname host{};
  ::uname(&host);
  return {static_cast<int>(std::thread::hardware_concurrency()),
          fmt::format("{} {}", host.sysname, host.release)};
}

namespace {

nlohmann::json ReadResults(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nlohmann::json::object();
  // Parses without exceptions: malformed text yields a discarded value, which is not an object and
  // so reaches the warning below; a valid array or number is replaced too.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_object()) return doc;
  fmt::print(stderr, "e2e_bench: {} is not a JSON object; starting it afresh\n", path);
  return nlohmann::json::object();
}

}  // namespace

bool UpdateResults(const std::string& path, const nlohmann::json& own, std::string* why) {
  nlohmann::json doc = ReadResults(path);
  // update replaces each top-level key of own wholesale, without merging nested objects, so each
  // writer overwrites only its own keys.
  doc.update(own);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  // A directory failure is only remembered; the write below decides success, and the error text is
  // added to its message.
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  std::ofstream out(path);
  out << doc.dump(2) << "\n";
  // Closing first makes a failed flush show in the stream state before it is checked.
  out.close();
  if (!out) {
    *why = fmt::format("cannot write {}{}", path, error ? ": " + error.message() : "");
    return false;
  }
  return true;
}

}  // namespace stintra::bench
