#pragma once

// The one handle through which telemetry streaming is started, stopped and watched. Owns at
// most one telemetry runtime at a time and pushes a small status record to the page.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "monitor/instance_status.h"
#include "monitor/monitor.h"
#include "runtime/config.h"
#include "runtime/runtime.h"
#include "services/api_key_source.h"
#include "services/config_service.h"
#include "services/shell.h"

namespace stintra::services {

class LocalLiveService;
class Registry;
class TeeSenderFactory;

using ConnectorInstance = monitor::InstanceStatus;

struct ConnectorRate {
  double telemetryHz = 0;
  double scoringHz = 0;
  std::int64_t droppedFrames = 0;
  friend bool operator==(const ConnectorRate&, const ConnectorRate&) = default;
};

struct ConnectorStatus {
  std::string state = "stopped";  // "stopped", "starting", "running" or "error"
  std::string connector{};
  std::string sim{};
  std::string message = "Telemetry runtime is stopped";
  std::string phase = "phase5";
  bool canStart = true;
  std::int64_t lapFrames = 0;
  std::int64_t droppedFrames = 0;
  std::vector<ConnectorInstance> instances{};
  ConnectorRate rate{};
};

nlohmann::json ToJson(const ConnectorRate& rate);
nlohmann::json ToJson(const ConnectorStatus& status);

// The build profile's endpoints, as the desktop services use them.
struct DesktopEnvironment {
  std::string WebBaseURL{};
  std::string APIBaseURL{};
  std::string IngestURL{};  // host:port, no scheme
  bool IngestTLS = false;
  std::string UpdateFeedBaseURL{};
};

// The runtime as the connector service drives it.
class MonitorRuntime {
 public:
  virtual ~MonitorRuntime() = default;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual void Stop() = 0;
  // The monitor whose status tracker lists the instances; null when there is none.
  virtual monitor::Monitor* Monitor() { return nullptr; }
};

using MonitorRuntimeFactory = std::function<base::Result<std::unique_ptr<MonitorRuntime>>(
    runtime::Config config, std::vector<runtime::Option> options)>;
// Builds a runtime::Runtime.
MonitorRuntimeFactory DefaultMonitorRuntimeFactory();

// Makes the sender factory of a runtime (by default the ingest sender factory).
using IngestSenderFactoryMaker = std::function<std::shared_ptr<runtime::SenderFactory>(
    const std::string& monitorVersion, const runtime::IngestConfig& ingest,
    const std::string& apiKey)>;

// Makes a handler factory that looks at each new instance before its sender exists (the
// plug-in diagnostics), given the user's simulator install paths.
using FirstFactoryMaker =
    std::function<monitor::HandlerFactory(const std::map<std::string, std::string>& installPaths)>;

struct ConnectorServiceOptions {
  ApiKeySource* keys = nullptr;        // required
  ConfigService* config = nullptr;     // required
  EventSink* events = nullptr;         // null: events are dropped
  base::Clock* clock = nullptr;        // required: drives the heartbeat and the exit flush
  MonitorRuntimeFactory factory{};     // empty: DefaultMonitorRuntimeFactory()
  IngestSenderFactoryMaker senders{};  // empty: runtime::NewIngestSenderFactory
  FirstFactoryMaker firstFactory{};    // empty: none
  std::vector<runtime::Option> runtimeOptions{};  // added to every runtime (tests: monitor)
  std::string monitorVersion{};                   // empty: "desktop-dev"
  DesktopEnvironment environment{};
  // Where completed laps wait on disk until the service confirms them; empty: the user's
  // DefaultLapSpoolDir(), or laps in memory only when that folder cannot be determined.
  std::string lapSpoolDir{};
};

// The ingest address and TLS flag of the preferences' override over the environment's; an
// error for an override without TLS to anything but this computer.
base::Result<runtime::IngestConfig> IngestFromOverride(const std::string& serverUrlOverride,
                                                       const DesktopEnvironment& environment);

// Thread ownership: every operation may be called from any thread. `mu_` guards every member
// below it; it is never held across a call into the runtime, a wait, or an event. The
// heartbeat runs on a thread of its own per running runtime (joined by Stop); the instance
// forwarder runs on the monitor's listener threads; a new device key is taken up on the key
// watch thread (joined on destruction). Each late completion compares the generation it
// captured with the current one and changes nothing when they differ.
class ConnectorService {
 public:
  // Watches the key source: a new device key replaces a runtime that runs, starts or failed
  // (not one the user stopped) with one using that key.
  explicit ConnectorService(ConnectorServiceOptions options);
  // Stops.
  ~ConnectorService();
  ConnectorService(const ConnectorService&) = delete;
  ConnectorService& operator=(const ConnectorService&) = delete;

  void SetLocalLiveService(LocalLiveService* live);

  ConnectorStatus Status() const;
  // Builds and starts a runtime; returns once it runs or has failed. A second Start while one
  // is starting or running returns the current status.
  base::Result<ConnectorStatus> Start();
  // Idempotent and safe from any thread; returns within about 2 seconds.
  ConnectorStatus Stop();
  // Stop at application exit: first lets the ingest senders hand over their queued laps
  // (at most `flushLimit`), then stops.
  ConnectorStatus StopForExit(base::Duration flushLimit = std::chrono::seconds(2));

 private:
  struct Running;  // one started runtime and what belongs to it

  // Start, unless the generation moved on from `expected` (a Stop came in).
  base::Result<ConnectorStatus> StartFrom(std::optional<std::uint64_t> expected);
  // Stop, unless the generation moved on from `expected`; the status and generation it left.
  std::optional<std::pair<ConnectorStatus, std::uint64_t>> StopFrom(
      std::optional<std::uint64_t> expected);
  // Key watch thread: restarts with the stored key whenever it changes.
  void WatchKeys(const base::Context& ctx);
  void RestartWithNewKey();
  base::Result<ConnectorStatus> FailStart(const std::string& message,
                                          std::optional<base::Error> cause,
                                          std::uint64_t generation);
  base::Result<ConnectorStatus> FailRuntimeStart(const std::shared_ptr<Running>& run,
                                                 std::uint64_t generation, base::Error error);
  // Steps of Start once the runtime exists: run it, persist the target, go "running".
  base::Result<ConnectorStatus> FinishStart(const std::shared_ptr<Running>& run,
                                            std::uint64_t generation, const base::Context& ctx);
  base::Status PersistStreamingTarget();
  void ForwardInstances(const std::shared_ptr<Running>& run, std::uint64_t generation,
                        std::vector<ConnectorInstance> instances);
  void Heartbeat(const base::Context& ctx, const std::shared_ptr<Running>& run,
                 std::uint64_t generation);
  void SubscribeToInstances(const std::shared_ptr<Running>& run, std::uint64_t generation);
  // The status rewritten for `state` with `message` (instances kept, rate synced).
  void SetStatusLocked(std::string state, std::string message);
  void Emit(std::string_view name, const nlohmann::json& payload);

  ApiKeySource& keys_;
  ConfigService& config_;
  EventSink* const events_;
  base::Clock& clock_;
  const MonitorRuntimeFactory factory_;
  const IngestSenderFactoryMaker senders_;
  const FirstFactoryMaker firstFactory_;
  const std::vector<runtime::Option> runtimeOptions_;
  const std::string monitorVersion_;
  const DesktopEnvironment environment_;
  const std::string lapSpoolDir_;  // empty: laps in memory only

  mutable std::mutex mu_;
  ConnectorStatus status_{};
  LocalLiveService* localLive_ = nullptr;
  std::shared_ptr<Running> running_;
  std::uint64_t generation_ = 0;
  bool keyChanged_ = false;  // a new device key waits for the key watch thread
  bool closing_ = false;     // being destroyed: nothing starts any more
  std::condition_variable_any keyChangedSignal_;

  std::mutex stopMu_;  // one Stop at a time, so two callers never join the same threads

  base::CancelFunc endKeyWatch_;
  base::TaskGroup keyWatch_;  // declared last: joined first
};

// Binds "ConnectorService.*".
base::Status RegisterConnectorService(Registry& registry, ConnectorService& service);

}  // namespace stintra::services
