#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "agent/live_view.h"
#include "agent/observed_sender.h"
#include "agent/status_routes.h"
#include "agent/status_server.h"
#include "base/log.h"
#include "ingest/auth_probe.h"
#include "runtime/ingest_sender_factory.h"
#include "runtime/runtime.h"
#include "syscalls/process_list.h"

#ifndef STINTRA_VERSION
#define STINTRA_VERSION "0.0.0"
#endif

namespace stintra::agent {

namespace {

namespace log = base::log;

// The process list narrowed to the given process IDs.
monitor::ProcessLister OnlyPIDs(std::vector<std::uint32_t> pids) {
  return [pids = std::move(pids)](
             const std::vector<std::string>& names) -> base::Result<syscalls::ProcessesByName> {
    auto all = syscalls::GetProcessesByName(names);
    if (!all) return all;
    syscalls::ProcessesByName kept;
    for (auto& [name, ids] : *all) {
      std::vector<std::uint32_t> wanted;
      std::ranges::copy_if(ids, std::back_inserter(wanted), [&](std::uint32_t id) {
        return std::ranges::find(pids, id) != pids.end();
      });
      if (!wanted.empty()) kept.emplace(name, std::move(wanted));
    }
    return kept;
  };
}

LiveFrame Collect(runtime::Runtime& rt, const ObservingSenderFactory& senders,
                  const Settings& settings, RateMeter& meter, const LogTail* tail,
                  base::Instant started) {
  const base::Instant now = base::SystemClock().Monotonic();
  const runtime::Readiness readiness = rt.Readiness(settings.staleAfter);
  const auto stats = senders.Stats();
  const auto rates = meter.Update(stats, now);
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started);

  LiveFrame f;
  f.title = fmt::format("stintra-agent {}  profile {}  ingest {} ({})  up {}  {}", STINTRA_VERSION,
                        settings.environment, settings.runtime.Ingest.URL,
                        settings.runtime.Ingest.TLS ? "TLS" : "plain h2c",
                        base::FormatDuration(uptime), readiness.Ready ? "READY" : "not ready");
  std::map<std::string, std::string> states;
  for (const auto& r : readiness.Instances)
    states[r.Name] = r.State;
  for (auto& status : rt.Monitor().GetInstances()) {
    LiveInstance inst;
    inst.status = std::move(status);
    if (auto it = states.find(inst.status.SourceID); it != states.end())
      inst.readiness = it->second;
    if (auto it = stats.find(inst.status.SourceID); it != stats.end()) inst.stats = it->second;
    if (auto it = rates.find(inst.status.SourceID); it != rates.end()) inst.rates = it->second;
    f.instances.push_back(std::move(inst));
  }
  std::ranges::sort(f.instances, {}, [](const LiveInstance& i) { return i.status.SourceID; });
  if (tail != nullptr) f.log = tail->Lines();
  return f;
}

}  // namespace

int RunAgent(const Settings& settings, const base::Context& ctx, const Display& display) {
  const runtime::Config& cfg = settings.runtime;
  auto senders = std::make_shared<ObservingSenderFactory>(
      runtime::NewIngestSenderFactory(STINTRA_VERSION, cfg.Ingest, cfg.APIKey));
  monitor::MonitorOptions monitorOptions;
  if (!settings.pids.empty()) monitorOptions.listProcesses = OnlyPIDs(settings.pids);

  // The agent is where the real clock is chosen; everything below takes it from the runtime.
  auto made = runtime::Runtime::New(
      {runtime::WithSenderFactory(senders), runtime::WithClock(base::SystemClock()),
       runtime::WithMonitorOptions(monitorOptions)},
      cfg);
  if (!made) {
    log::Printf("stintra-agent: {}", made.error());
    return kExitFailure;
  }
  runtime::Runtime& rt = **made;

  std::unique_ptr<StatusServer> status;
  if (settings.statusAddr) {
    auto address = ParseLoopbackAddress(*settings.statusAddr);
    if (!address) {
      log::Printf("stintra-agent: {}", address.error());
      return kExitFailure;
    }
    auto listening = StatusServer::Listen(
        *address, StatusRoutes([&rt, &settings] { return rt.Readiness(settings.staleAfter); },
                               [&rt] { return rt.Monitor().GetInstances(); }));
    if (!listening) {
      log::Printf("stintra-agent: {}", listening.error());
      return kExitFailure;
    }
    status = std::move(*listening);
  }

  log::Printf(
      "stintra-agent {} starting: profile={} ingest={} tls={} pins={} acsp_servers={} "
      "lap_spool={}",
      STINTRA_VERSION, settings.environment, cfg.Ingest.URL, cfg.Ingest.TLS,
      cfg.Ingest.TLSPins.size(), cfg.ACSP.size(),
      cfg.Ingest.LapSpoolDir.empty() ? "off (laps wait in memory only)" : cfg.Ingest.LapSpoolDir);
  if (auto started = rt.Start(ctx); !started) {
    rt.Stop();
    log::Printf("stintra-agent: {}", started.error());
    return started.error().Is(ingest::kErrIngestAuthRejected) ? kExitAuthRejected : kExitFailure;
  }
  if (status) {
    status->Start(ctx);
    log::Printf("status server listening on http://{}", status->Address());
  }

  std::unique_ptr<LiveView> view;
  RateMeter meter;
  if (display.liveViewFd >= 0) {
    const base::Instant started = base::SystemClock().Monotonic();
    view = std::make_unique<LiveView>(
        display.liveViewFd,
        [&, started] {
          return Collect(rt, *senders, settings, meter, display.logTail.get(), started);
        },
        base::SystemClock());
    view->Start(ctx);
  }

  ctx.Wait();
  log::Printf("stopping");
  if (view) view->Stop();
  if (status) status->Stop();
  rt.Stop();
  log::Printf("stopped");
  return kExitOK;
}

}  // namespace stintra::agent
