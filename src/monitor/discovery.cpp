#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "monitor/monitor.h"
#include "monitor/process_table.h"

namespace stintra::monitor {
namespace {

namespace log = base::log;

// The next tick of a period that was due at `due`; ticks missed while busy are dropped.
base::Instant NextTick(base::Instant due, base::Duration period, base::Instant now) {
  due += period;
  return due > now ? due : now + period;
}

}  // namespace

base::Status Monitor::DiscoverInstances(const base::Context& ctx) {
  std::lock_guard pass(passMu_);
  auto found = listProcesses_(processNames_);
  if (!found) return base::Fail(base::Error::Wrap("failed to discover instances", found.error()));

  for (const auto& [name, pids] : *found) {
    const std::optional<Game> game = GameOfProcess(name);
    if (!game) continue;
    for (const std::uint32_t pid : pids) {
      const std::string key = fmt::format("{}:{}", *game, pid);
      {
        std::lock_guard lock(mu_);
        if (failedPids_.contains(pid) || instances_.contains(key)) continue;
      }
      log::Printf("found instance {}, with pid: {}", name, pid);
      auto instance = NewProcessInstance(pid, name, *game);
      AddInstance(instance);
      if (auto started = StartListeners(ctx, instance); !started) {
        log::Printf("failed to start listeners: {}", started.error());
        std::lock_guard lock(mu_);
        failedPids_.insert(pid);
      }
    }
  }

  std::vector<std::shared_ptr<const Instance>> ended;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sourceID, instance] : instances_) {
      if (instance->PID == 0) continue;  // configured servers are not processes
      auto it = found->find(instance->ProcessName);
      if (it == found->end() || std::ranges::find(it->second, instance->PID) == it->second.end()) {
        ended.push_back(instance);
      }
    }
  }
  for (const auto& instance : ended) {
    log::Printf("instance removed {}, with pid: {}", instance->ProcessName, instance->PID);
    RemoveInstance(instance);
  }
  return {};
}

void Monitor::Run(const base::Context& ctx) {
  log::Printf("running monitor");
  auto [loopCtx, stop] = base::WithCancel(ctx);
  if (auto pass = DiscoverInstances(loopCtx); !pass) {
    if (pass.error().Is(syscalls::kErrProcessDiscoveryUnsupported)) {
      log::Printf("monitor: {}; discovery loop disabled", pass.error());
      stop();
      return;
    }
    log::Printf("failed to discover instances: {}", pass.error());
  }
  {
    std::lock_guard lock(mu_);
    stopLoops_.push_back(stop);
  }
  tasks_.Go("discovery", [this, c = loopCtx] { DiscoveryLoop(c); });
}

void Monitor::LoggedPass(const base::Context& ctx) {
  if (auto pass = DiscoverInstances(ctx); !pass) {
    log::Printf("failed to discover instances: {}", pass.error());
  }
}

void Monitor::RequestRescan() {
  rescans_->Request();
}

base::Instant Monitor::RescanAt(const LoopSchedule& schedule, base::Instant now) {
  if (!schedule.lastRescan) return now;
  return std::max(now, *schedule.lastRescan + kRescanDebounce);
}

bool Monitor::WaitForScan(const base::Context& ctx, const LoopSchedule& schedule) {
  std::unique_lock lock(rescans_->mu);
  for (;;) {
    const base::Instant now = clock_.Monotonic();
    base::Instant wake =
        schedule.fastRunning ? std::min(schedule.fastAt, schedule.slowAt) : schedule.slowAt;
    const bool requested = rescans_->requested;
    if (requested) wake = std::min(wake, RescanAt(schedule, now));
    if (wake <= now) return true;
    // A request that arrives meanwhile may move the wake-up earlier.
    const auto outcome = clock_.WaitUntil(lock, rescans_->changed, ctx, wake,
                                          [&] { return rescans_->requested != requested; });
    if (outcome == base::WaitOutcome::kCanceled) return false;
    if (outcome == base::WaitOutcome::kTimedOut) return true;
  }
}

bool Monitor::TakeRescan(const LoopSchedule& schedule, base::Instant now) {
  std::lock_guard lock(rescans_->mu);
  if (!rescans_->requested || RescanAt(schedule, now) > now) return false;
  rescans_->requested = false;
  return true;
}

void Monitor::ResumeFastScans(LoopSchedule& schedule) const {
  schedule.fastPeriod = kDiscoveryIdleFastPeriod;
  schedule.fastAt = clock_.Monotonic() + schedule.fastPeriod;
  schedule.fastRunning = true;
}

void Monitor::DiscoveryLoop(const base::Context& ctx) {
  // Two periods on one clock: the slow one always scans, the fast one only while nothing is
  // registered and is dropped once something is. Passes asked for by connectors come between.
  const base::Instant start = clock_.Monotonic();
  LoopSchedule schedule{.slowAt = start + kDiscoverySlowPeriod,
                        .fastAt = start + kDiscoveryFirstFastPeriod,
                        .fastPeriod = kDiscoveryFirstFastPeriod,
                        .fastRunning = true,
                        .lastRescan = std::nullopt};
  for (;;) {
    if (!WaitForScan(ctx, schedule)) {
      log::Printf("stopping monitor");
      return;
    }
    const base::Instant now = clock_.Monotonic();
    const bool rescan = TakeRescan(schedule, now);
    if (rescan) schedule.lastRescan = now;
    bool fastDue = schedule.fastRunning && schedule.fastAt <= now;
    if (fastDue) schedule.fastAt = NextTick(schedule.fastAt, schedule.fastPeriod, now);
    const bool slowDue = schedule.slowAt <= now;
    if (slowDue) schedule.slowAt = NextTick(schedule.slowAt, kDiscoverySlowPeriod, now);
    if (slowDue || rescan) {
      LoggedPass(ctx);
      if (!HasInstances()) {
        // A new fast period of one second; a fast tick due at the same moment goes with the old.
        ResumeFastScans(schedule);
        fastDue = false;
      }
    }
    if (fastDue) {
      if (!HasInstances()) LoggedPass(ctx);
      if (HasInstances()) schedule.fastRunning = false;
    }
  }
}

}  // namespace stintra::monitor
