#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "connectors/connector.h"
#include "monitor/handler.h"
#include "monitor/instance.h"
#include "monitor/listener.h"
#include "monitor/status_tracker.h"
#include "syscalls/process_list.h"
#include "utils/sslice.h"

namespace stintra::monitor {

// While nothing is registered the process list is scanned on a fast period (30 s until the
// first slow tick, 1 s after it); a scan runs on every slow tick regardless.
inline constexpr base::Duration kDiscoveryFirstFastPeriod = std::chrono::seconds(30);
inline constexpr base::Duration kDiscoveryIdleFastPeriod = std::chrono::seconds(1);
inline constexpr base::Duration kDiscoverySlowPeriod = std::chrono::seconds(60);
// A connector that sees its simulator go asks for a scan at once, so a restarted simulator is
// picked up in seconds rather than at the next slow tick; such extra scans come at most this
// often.
inline constexpr base::Duration kRescanDebounce = std::chrono::seconds(2);

// Lists running processes by executable name (the signature of syscalls::GetProcessesByName).
using ProcessLister =
    std::function<base::Result<syscalls::ProcessesByName>(const std::vector<std::string>&)>;
// The connector that reads a process of a game; null when there is none for it.
using ConnectorFactory =
    std::function<std::shared_ptr<connectors::Connector>(Game game, std::uint32_t pid)>;

// The connectors of the real simulators, each with `clock`.
ConnectorFactory DefaultConnectors(base::Clock& clock);

struct MonitorOptions {
  // Drives the discovery loop and the listeners; required.
  base::Clock* clock = nullptr;
  ProcessLister listProcesses = syscalls::GetProcessesByName;
  // Empty: DefaultConnectors(*clock).
  ConnectorFactory newConnector;
};

// Finds simulator processes, keeps the registry of live instances, and runs a listener that
// feeds each instance's records to its handlers (a status handler first, then one handler per
// registered factory). Destroying the monitor ends the discovery loop and every listener.
//
// Threads: Run's caller makes the first pass, then the discovery loop (on tasks_) makes the
// others; AddInstance, RemoveInstance and StartListeners come from either, or from the runtime
// before Run. passMu_ keeps to one pass at a time; mu_ guards the registry, the failed IDs, the
// listener map and the factory list pointer, and is never held across a call out; rescans_ has
// its own lock. Locks are taken in the order passMu_, mu_.
class Monitor {
 public:
  explicit Monitor(MonitorOptions options);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // An instance for a process of the table, with the connector for its game.
  std::shared_ptr<const Instance> NewProcessInstance(std::uint32_t pid, std::string processName,
                                                     Game game) const;

  // Registers the instance under its source ID (replacing an entry with the same key).
  void AddInstance(std::shared_ptr<const Instance> instance);
  // Closes the instance's listener and waits for it, then unregisters the instance.
  void RemoveInstance(const std::shared_ptr<const Instance>& instance);
  // Builds the instance's handler list, creates its listener and runs it with `ctx`.
  base::Status StartListeners(const base::Context& ctx,
                              const std::shared_ptr<const Instance>& instance);

  // Factories apply, in the order added, to instances created after they were added.
  void AddHandlerFactory(HandlerFactory factory);
  // The same handler for every new instance.
  void AddHandler(std::shared_ptr<DataHandler> handler);

  // One discovery pass: registers new simulator processes and removes those that have ended.
  base::Status DiscoverInstances(const base::Context& ctx);
  // One pass on the caller's thread, then the discovery loop on a task of its own until `ctx`
  // ends or the monitor is destroyed. Returns once the loop is started.
  void Run(const base::Context& ctx);
  // Ends the discovery loop and every listener (and so their connectors) and waits for them.
  // The registry and the statuses stay readable; the monitor runs nothing more.
  void Stop();
  // Asks the discovery loop for a pass now (a connector saw its simulator go); passes asked for
  // this way run at most once per kRescanDebounce. Any thread.
  void RequestRescan();

  std::vector<InstanceStatus> GetInstances() const;
  void SetOnInstancesChanged(StatusCallback callback);
  void AddOnInstancesChanged(StatusCallback callback);

  // Forgets every instance, failed process ID and factory, and clears the statuses. Running
  // listeners are not closed: they go on until their context ends or the monitor is destroyed.
  void Reset();

 private:
  using Factories = utils::SSLice<HandlerFactory>;

  // Rescan requests from connector threads, shared with the connectors' callbacks so that a late
  // callback never touches a destroyed monitor.
  struct RescanRequests {
    std::mutex mu;
    std::condition_variable_any changed;
    bool requested = false;  // guarded by mu

    void Request() {
      {
        std::lock_guard lock(mu);
        requested = true;
      }
      changed.notify_all();
    }
  };
  // The discovery loop's schedule; the loop's own.
  struct LoopSchedule {
    base::Instant slowAt;
    base::Instant fastAt;
    base::Duration fastPeriod = kDiscoveryFirstFastPeriod;
    bool fastRunning = true;
    std::optional<base::Instant> lastRescan;
  };

  void DiscoveryLoop(const base::Context& ctx);
  // Waits until a scan is due; false once the context has ended.
  bool WaitForScan(const base::Context& ctx, const LoopSchedule& schedule);
  // When an asked-for pass may run at the earliest.
  static base::Instant RescanAt(const LoopSchedule& schedule, base::Instant now);
  // Takes a pending rescan request that may run now.
  bool TakeRescan(const LoopSchedule& schedule, base::Instant now);
  // After a pass that left the registry empty, the fast scans resume at one per second.
  void ResumeFastScans(LoopSchedule& schedule) const;
  // A pass whose failure is only logged.
  void LoggedPass(const base::Context& ctx);
  bool HasInstances() const;

  base::Clock& clock_;
  const ProcessLister listProcesses_;
  const std::vector<std::string> processNames_;
  const ConnectorFactory newConnector_;
  const std::shared_ptr<StatusTracker> status_ = std::make_shared<StatusTracker>();

  std::mutex passMu_;  // one discovery pass at a time

  mutable std::mutex mu_;  // guards everything below; never held across a call out
  std::map<std::string, std::shared_ptr<const Instance>, std::less<>> instances_;
  std::set<std::uint32_t> failedPids_;
  std::map<std::shared_ptr<const Instance>, std::shared_ptr<ConnectorListener>> listeners_;
  // Listeners let go by Reset (or removed from their own handler), kept only to be stopped
  // with the monitor.
  std::vector<std::shared_ptr<ConnectorListener>> releasedListeners_;
  std::shared_ptr<Factories> factories_ = std::make_shared<Factories>();
  std::vector<base::CancelFunc> stopLoops_;
  const std::shared_ptr<RescanRequests> rescans_ = std::make_shared<RescanRequests>();

  base::TaskGroup tasks_;
};

}  // namespace stintra::monitor
