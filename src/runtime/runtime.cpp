#include "runtime/runtime.h"

#include <set>
#include <utility>

#include "base/log.h"
#include "ingest/auth_probe.h"
#include "monitor/instance_handler.h"
#include "monitor/lap_frame_emitter.h"
#include "runtime/sender_handler.h"
#include "runtime/tracking_handler.h"

namespace stintra::runtime {

Option WithSenderFactory(std::shared_ptr<SenderFactory> factory) {
  return [factory = std::move(factory)](Options& o) { o.senderFactory = factory; };
}
Option WithAuthProbe(AuthProbeFunc probe) {
  return [probe = std::move(probe)](Options& o) { o.authProbe = probe; };
}
Option WithClock(base::Clock& clock) {
  return [&clock](Options& o) { o.clock = &clock; };
}
Option WithMonitorOptions(monitor::MonitorOptions options) {
  return [options = std::move(options)](Options& o) { o.monitor = options; };
}
Option WithFirstHandlerFactory(monitor::HandlerFactory factory) {
  return [factory = std::move(factory)](Options& o) { o.firstFactories.push_back(factory); };
}

base::Result<std::unique_ptr<Runtime>> Runtime::New(const std::vector<Option>& options,
                                                    Config config) {
  Options o;
  for (const Option& apply : options)
    apply(o);
  if (!o.senderFactory) return base::Fail("runtime: SenderFactory required");
  if (o.clock == nullptr) return base::Fail("runtime: Clock required");
  if (!o.authProbe) o.authProbe = ingest::DefaultAuthProbe;
  return std::unique_ptr<Runtime>(new Runtime(std::move(o), std::move(config)));
}

Runtime::Runtime(Options options, Config config)
    : cfg_(std::move(config)),
      senderFactory_(std::move(options.senderFactory)),
      authProbe_(std::move(options.authProbe)),
      firstFactories_(std::move(options.firstFactories)),
      clock_(*options.clock),
      instances_(std::make_shared<InstanceStates>(*options.clock)) {
  options.monitor.clock = options.clock;
  monitor_ = std::make_unique<monitor::Monitor>(std::move(options.monitor));
  senderFactory_->SetClock(clock_);
}

Runtime::~Runtime() {
  Stop();
}

base::Status Runtime::Start(const base::Context& ctx) {
  base::Context runCtx = ctx;
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kStarted) return base::Fail("runtime: already started");
    if (phase_ == Phase::kStopped) return base::Fail("runtime: stopped");
    phase_ = Phase::kStarted;
    auto [child, cancel] = base::WithCancel(ctx);
    runCtx = child;
    cancel_ = cancel;
  }
  // Under the runtime's own context, so that a Stop meanwhile cuts the probe short.
  if (auto probed = authProbe_(runCtx, cfg_.Ingest, cfg_.APIKey); !probed) {
    if (probed.error().Is(ingest::kErrIngestAuthRejected)) {
      return base::Fail(base::Error::Wrap("auth probe", probed.error()));
    }
    // Anything else is left to the senders, which keep trying to connect.
    if (!runCtx.Done()) base::log::Printf("auth probe: {}; starting anyway", probed.error());
  }

  // Stop waits for the rest of a start that got past the probe; a start it overtook ends here.
  std::lock_guard starting(startMu_);
  if (runCtx.Done()) return base::Fail("runtime: stopped while starting");
  for (const monitor::HandlerFactory& factory : firstFactories_)
    monitor_->AddHandlerFactory(factory);
  monitor_->AddHandlerFactory(
      [this, runCtx](const monitor::Instance& instance) { return HandlerFor(runCtx, instance); });
  monitor_->SetOnInstancesChanged(
      [states = instances_](const std::vector<monitor::InstanceStatus>& listed) {
        std::set<std::string, std::less<>> ids;
        for (const auto& s : listed)
          ids.insert(s.SourceID);
        states->Retain(ids);
      });
  senderFactory_->DeliverKeptLaps(runCtx);
  if (auto started = StartACSPInstances(runCtx, *monitor_, clock_, cfg_.ACSP, acspSockets_);
      !started) {
    return started;
  }
  monitor_->Run(runCtx);
  return {};
}

std::shared_ptr<monitor::DataHandler> Runtime::HandlerFor(const base::Context& ctx,
                                                          const monitor::Instance& instance) {
  const std::string sourceID = instance.SourceID();
  auto sender = senderFactory_->NewSender(ctx, sourceID);
  if (!sender) {
    base::log::Printf("no sender for source={}; its records are not streamed", sourceID);
    return nullptr;
  }
  instances_->Attach(sourceID, std::string(monitor::GameName(instance.Game)));
  // Closing the group when the instance is removed retires the sender.
  auto senderHandler = std::make_shared<SenderHandler>(sender);
  auto inner = std::make_shared<monitor::InstanceHandler>(
      std::vector<std::shared_ptr<monitor::DataHandler>>{
          senderHandler, std::make_shared<monitor::LapFrameEmitter>(sender, clock_)},
      senderHandler);
  return std::make_shared<TrackingHandler>(std::move(inner), instances_, sourceID);
}

void Runtime::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    phase_ = Phase::kStopped;
  }
  if (cancel) cancel();
  std::lock_guard starting(startMu_);
  // The monitor joins its discovery loop and every listener, and with them the connectors;
  // then the sockets those connectors read can be closed and the senders' work joined.
  monitor_->Stop();
  acspSockets_.Close();
  senderFactory_->Wait();
}

monitor::Monitor& Runtime::Monitor() {
  return *monitor_;
}

Readiness Runtime::Readiness(base::Duration maxAge) const {
  return instances_->Report(maxAge);
}

}  // namespace stintra::runtime
