/*
 * Runs the desktop services headless for the benchmark. RunServicesHost blocks the stop signals
 * and stores the device key from the environment. It builds the services with an EventRateSink and
 * a monitor filtered to one process id, starts the connector and prints its state as a JSON line.
 * It then waits for a signal, shuts down and prints the sink's figures as a second line.
 * ParseServicesHostOptions and ServicesHostArgs convert options to and from the command line.
 */
#include "services_host.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "services/api_key_source.h"
#include "services/desktop_services.h"
#include "syscalls/process_list.h"

namespace stintra::bench {
namespace {

using nlohmann::json;

// Counts each event name's deliveries and keeps the most that fell in any one-second window.
// Thread ownership: Emit comes from any service thread; `mu_` guards both maps.
class EventRateSink final : public services::EventSink {
 public:
  void Emit(std::string_view name, const json& /*payload*/) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    Rate& rate = rates_[std::string(name)];
    ++rate.total;
    rate.window.push_back(now);
    // Drops deliveries a second or more older than this one; the loop stops at the latest on the
    // entry just pushed, whose age is 0. E.g. deliveries at 0, 0.4, 0.9 and 1.2 s leave 0.4, 0.9
    // and 1.2 in the window, a count of 3.
    while (now - rate.window.front() >= std::chrono::seconds(1)) {
      rate.window.pop_front();
    }
    // The peak over windows ending at each delivery, kept per name for the sink's lifetime.
    rate.mostInOneSecond = std::max(rate.mostInOneSecond, rate.window.size());
  }

  // {"NAME": {"total": N, "mostInOneSecond": M}, ...}
  json Figures() const {
    std::lock_guard lock(mu_);
    json out = json::object();
    for (const auto& [name, rate] : rates_) {
      out[name] = {{"total", rate.total}, {"mostInOneSecond", rate.mostInOneSecond}};
    }
    return out;
  }

 private:
  struct Rate {
    std::int64_t total = 0;
    std::size_t mostInOneSecond = 0;
    std::deque<std::chrono::steady_clock::time_point> window;
  };
  mutable std::mutex mu_;
  std::map<std::string, Rate> rates_;
};

// The monitor sees the benchmark's emulator only, whatever else runs on the machine.
monitor::ProcessLister OnlyProcess(std::uint32_t pid) {
  // Keeps only the given pid under each name, so names whose processes all have other pids are
  // left out; a listing error passes through unchanged.
  return [pid](const std::vector<std::string>& names) -> base::Result<syscalls::ProcessesByName> {
    auto all = syscalls::GetProcessesByName(names);
    if (!all) return all;
    syscalls::ProcessesByName mine;
    for (auto& [name, pids] : *all) {
      for (auto p : pids) {
        if (p == pid) mine[name].push_back(p);
      }
    }
    return mine;
  };
}

// SIGTERM and SIGINT are taken by sigwait: blocked before any service thread exists, so that
// every thread inherits the mask.
sigset_t StopSignals() {
  // This must run on this thread before the services create theirs; a thread with these signals
  // unblocked could take the default action and end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int Fail(const std::string& what) {
  fmt::print(stderr, "services host: {}\n", what);
  return 1;
}

}  // namespace

std::optional<ServicesHostOptions> ParseServicesHostOptions(const std::vector<std::string>& args) {
  ServicesHostOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A flag needing a value at the end of args, or any unknown word, fails the whole parse.
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--without-live-view") {
      o.liveView = false;
    } else if (args[i] == "--ingest" && hasValue) {
      o.ingest = args[++i];
    } else if (args[i] == "--pid" && hasValue) {
      o.pid = args[++i];
    } else if (args[i] == "--dir" && hasValue) {
      o.dir = args[++i];
    } else {
      return std::nullopt;
    }
  }
  if (o.ingest.empty() || o.pid.empty() || o.dir.empty()) return std::nullopt;
  return o;
}

// Builds arguments that ParseServicesHostOptions accepts, so a parsed set round-trips.
std::vector<std::string> ServicesHostArgs(const ServicesHostOptions& o) {
  std::vector<std::string> args{"--ingest", o.ingest, "--pid", o.pid, "--dir", o.dir};
  if (!o.liveView) args.emplace_back("--without-live-view");
  return args;
}

int RunServicesHost(const ServicesHostOptions& o) {
  const sigset_t stop = StopSignals();
  const char* key = std::getenv("STINTRA_API_KEY");
  if (key == nullptr) return Fail("STINTRA_API_KEY is not set");
  services::FileApiKeySource keys(o.dir + "/device-api-key");
  if (auto stored = keys.Store(key); !stored) return Fail(stored.error().Message());

  EventRateSink events;
  // strtoul yields 0 for text that is not a number, and the filter then keeps only pid 0.
  const auto pid = static_cast<std::uint32_t>(std::strtoul(o.pid.c_str(), nullptr, 10));
  services::DesktopServicesOptions options;
  options.events = &events;
  options.clock = &base::SystemClock();
  options.environment.IngestURL = o.ingest;
  options.keys = &keys;
  options.preferencesPath = o.dir + "/desktop-preferences.json";
  options.cachePath = o.dir + "/cache/cache.jsonl";
  options.lapSpoolDir = o.dir + "/lap-spool";
  monitor::MonitorOptions monitorOptions;
  monitorOptions.clock = &base::SystemClock();
  monitorOptions.listProcesses = OnlyProcess(pid);
  options.runtimeOptions.push_back(runtime::WithMonitorOptions(std::move(monitorOptions)));
  auto desktop = services::DesktopServices::New(std::move(options));
  if (!desktop) return Fail(desktop.error().Message());
  if (!o.liveView) (*desktop)->Connector().SetLocalLiveService(nullptr);
  auto started = (*desktop)->Connector().Start();
  if (!started) return Fail(started.error().Message());
  // Any state other than running counts as failure, so no ready line is printed for a connector
  // that did not start.
  if (started->state != "running") return Fail("the connector is " + started->state);
  fmt::print("{}\n", json{{"state", started->state}}.dump());
  // Flushed so the state line leaves the process before it blocks in sigwait.
  std::fflush(stdout);

  int signal = 0;
  ::sigwait(&stop, &signal);
  (*desktop)->Shutdown();
  // The services are shut down and destroyed before the figures are read, so any event emitted
  // while shutting down is in the counts.
  desktop->reset();
  fmt::print("{}\n", json{{"events", events.Figures()}}.dump());
  return 0;
}

}  // namespace stintra::bench
