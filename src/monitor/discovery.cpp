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
  std::lock_guard pass(pass_mu_);
  auto found = list_processes_(process_names_);
  if (!found) return base::Fail(base::Error::Wrap("failed to discover instances", found.error()));

  for (const auto& [name, pids] : *found) {
    const std::optional<Game> game = GameOfProcess(name);
    if (!game) continue;
    for (const std::uint32_t pid : pids) {
      const std::string key = fmt::format("{}:{}", *game, pid);
      {
        std::lock_guard lock(mu_);
        if (failed_pids_.contains(pid) || instances_.contains(key)) continue;
      }
      log::Printf("found instance {}, with pid: {}", name, pid);
      auto instance = NewProcessInstance(pid, name, *game);
      AddInstance(instance);
      if (auto started = StartListeners(ctx, instance); !started) {
        log::Printf("failed to start listeners: {}", started.error());
        std::lock_guard lock(mu_);
        failed_pids_.insert(pid);
      }
    }
  }

  std::vector<std::shared_ptr<const Instance>> ended;
  {
    std::lock_guard lock(mu_);
    for (const auto& [source_id, instance] : instances_) {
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
  auto [loop_ctx, stop] = base::WithCancel(ctx);
  if (auto pass = DiscoverInstances(loop_ctx); !pass) {
    if (pass.error().Is(syscalls::kErrProcessDiscoveryUnsupported)) {
      log::Printf("monitor: {}; discovery loop disabled", pass.error());
      stop();
      return;
    }
    log::Printf("failed to discover instances: {}", pass.error());
  }
  {
    std::lock_guard lock(mu_);
    stop_loops_.push_back(stop);
  }
  tasks_.Go([this, c = loop_ctx] { DiscoveryLoop(c); });
}

void Monitor::LoggedPass(const base::Context& ctx) {
  if (auto pass = DiscoverInstances(ctx); !pass) {
    log::Printf("failed to discover instances: {}", pass.error());
  }
}

void Monitor::DiscoveryLoop(const base::Context& ctx) {
  // Two periods on one clock: the slow one always scans, the fast one only while nothing is
  // registered and is dropped once something is.
  base::Instant slow_at = clock_.Monotonic() + kDiscoverySlowPeriod;
  base::Duration fast_period = kDiscoveryFirstFastPeriod;
  base::Instant fast_at = clock_.Monotonic() + fast_period;
  bool fast_running = true;
  for (;;) {
    const base::Instant wake = fast_running ? std::min(fast_at, slow_at) : slow_at;
    if (!clock_.SleepUntil(ctx, wake)) {
      log::Printf("stopping monitor");
      return;
    }
    const base::Instant now = clock_.Monotonic();
    bool fast_due = fast_running && fast_at <= now;
    if (fast_due) fast_at = NextTick(fast_at, fast_period, now);
    if (slow_at <= now) {
      slow_at = NextTick(slow_at, kDiscoverySlowPeriod, now);
      LoggedPass(ctx);
      if (!HasInstances()) {
        // A new fast period of one second; a fast tick due at the same moment goes with the old.
        fast_period = kDiscoveryIdleFastPeriod;
        fast_at = clock_.Monotonic() + fast_period;
        fast_running = true;
        fast_due = false;
      }
    }
    if (fast_due) {
      if (!HasInstances()) LoggedPass(ctx);
      if (HasInstances()) fast_running = false;
    }
  }
}

}  // namespace stintra::monitor
