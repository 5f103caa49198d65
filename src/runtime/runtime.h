#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "monitor/monitor.h"
#include "runtime/acsp_servers.h"
#include "runtime/config.h"
#include "runtime/instance_states.h"
#include "runtime/readiness.h"
#include "runtime/sender_factory.h"

namespace stintra::runtime {

// Checks, before anything starts, that the ingest service accepts the API key.
using AuthProbeFunc = std::function<base::Status(
    const base::Context& ctx, const IngestConfig& ingest, const std::string& apiKey)>;

struct Options {
  std::shared_ptr<SenderFactory> senderFactory;
  AuthProbeFunc authProbe;          // empty: ingest::DefaultAuthProbe
  base::Clock* clock = nullptr;     // required: drives the monitor, the senders and readiness
  monitor::MonitorOptions monitor;  // the clock of the monitor follows `clock`
  // Registered with the monitor before the sender factory, so they see a new instance first
  // (the desktop's plug-in diagnostics).
  std::vector<monitor::HandlerFactory> firstFactories;
};

// Adjusts a new runtime.
using Option = std::function<void(Options&)>;
Option WithSenderFactory(std::shared_ptr<SenderFactory> factory);
Option WithAuthProbe(AuthProbeFunc probe);
Option WithClock(base::Clock& clock);
Option WithMonitorOptions(monitor::MonitorOptions options);
Option WithFirstHandlerFactory(monitor::HandlerFactory factory);

// One running telemetry pipeline: checks the API key, runs a monitor, gives every instance it
// finds (and every configured dedicated server) its own sender and lap frame emitter, and
// reports per-instance readiness. Created stopped, started once, stopped once. It owns its
// monitor and, through its sender factory, its senders: a removed instance's sender delivers
// the laps it holds and then stops; Stop ends them all.
//
// Threads: Start and Stop come from the owner's thread(s), Stop possibly while Start waits on
// the probe; the monitor's threads call the handler factory and the change callback, which use
// only instances_ (locked by itself) and the sender factory. Lock order: startMu_, then mu_.
class Runtime {
 public:
  static base::Result<std::unique_ptr<Runtime>> New(const std::vector<Option>& options,
                                                    Config config);
  // Stops.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Probes the key, registers the sender factory and the change callback, starts the
  // configured dedicated servers and runs the monitor (its first discovery pass included).
  // After a failure past the probe the caller still calls Stop.
  base::Status Start(const base::Context& ctx);
  // Cancels everything Start started and waits for it: discovery, listeners, connectors,
  // senders; closes the dedicated servers' sockets. Not to be called from a handler.
  void Stop();

  // The runtime's monitor; valid as long as the runtime (after Stop it is stopped, not gone).
  monitor::Monitor& Monitor();

  // Per instance: "attached", "sending", or "stale" when its last record is older than
  // `maxAge`. Ready when there is at least one instance and none is stale.
  runtime::Readiness Readiness(base::Duration maxAge) const;

 private:
  Runtime(Options options, Config config);

  std::shared_ptr<monitor::DataHandler> HandlerFor(const base::Context& ctx,
                                                   const monitor::Instance& instance);

  const Config cfg_;
  const std::shared_ptr<SenderFactory> senderFactory_;
  const AuthProbeFunc authProbe_;
  const std::vector<monitor::HandlerFactory> firstFactories_;
  base::Clock& clock_;
  const std::shared_ptr<InstanceStates> instances_;
  std::unique_ptr<monitor::Monitor> monitor_;
  ACSPSockets acspSockets_;

  enum class Phase { kNew, kStarted, kStopped };
  // Start's steps after the probe and Stop's teardown, one at a time; taken before mu_.
  std::mutex startMu_;
  std::mutex mu_;  // guards cancel_ and phase_
  base::CancelFunc cancel_;
  Phase phase_ = Phase::kNew;
};

}  // namespace stintra::runtime
