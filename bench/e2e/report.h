#pragma once

// The figures of the end-to-end benchmark: medians over runs, the targets, a table and JSON;
// the results document they share with the soak.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace stintra::bench {

// One run's figures by metric name (see kMetrics in report.cpp).
using RunFigures = std::map<std::string, double>;

// What a scenario's medians are held to; a zero or an empty name leaves a target out.
struct ScenarioTargets {
  double cpuPercent = 0;     // the host's CPU, % of one core
  double baselineRatio = 0;  // the host's CPU at most this many times the copy-only floor's
  double peakRssMB = 0;
  double latencyP99Ms = 80;  // motion frames, a simulator's write to the server's receipt
  double latencyMaxMs = 0;
  // The scenario this one's own cost is measured against (the same race with one part left
  // out): the CPU and the write calls beyond it.
  std::string costAgainst{};
  double costCpuPercent = 0;
  double eventsPerSecond = 0;  // the most deliveries of one event name in any second
};

struct ScenarioResult {
  std::string name;
  std::string title;
  ScenarioTargets targets;
  std::vector<RunFigures> runs;
};

struct MachineInfo {
  int cores = 0;
  std::string host;  // the kernel's name and release
};
MachineInfo ThisMachine();

struct RunInfo {
  int runs = 0;
  double seconds = 0;
  MachineInfo machine;
};

// Median, min and max of a metric over the runs that have it.
struct Stat {
  int count = 0;
  double median = 0;
  double min = 0;
  double max = 0;
};
Stat Over(const std::vector<RunFigures>& runs, const std::string& metric);

// A target a figure is held to: a scenario's median, or what grew over a soak.
struct TargetCheck {
  std::string scenario;
  std::string text;  // e.g. "host CPU below 2% of a core"
  double value = 0;
  bool met = false;
};
std::vector<TargetCheck> CheckTargets(const std::vector<ScenarioResult>& results);

// Rows of cells as a Markdown table, the first row its head; the first column left-aligned, the
// others right-aligned.
std::string FormatGrid(const std::vector<std::vector<std::string>>& rows);
// One line per target with "met" or "MISSED".
std::string FormatTargets(const std::vector<TargetCheck>& targets);

std::string FormatTable(const std::vector<ScenarioResult>& results);
nlohmann::json ToJson(const std::vector<ScenarioResult>& results, const RunInfo& info);

// Replaces the top-level keys of `own` in the results document at `path`, keeping the others
// (the end-to-end figures and the soak's each leave the other's alone); a missing or unreadable
// document starts empty. False (and `*why`) when it cannot be written.
bool UpdateResults(const std::string& path, const nlohmann::json& own, std::string* why);

}  // namespace stintra::bench
