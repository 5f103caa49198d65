#include "monitor/listener.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/log.h"
#include "utils/retry.h"

namespace stintra::monitor {
namespace {

namespace log = base::log;

// The listener whose task the current thread runs, so that Close called from a handler does not
// wait for itself.
thread_local const ConnectorListener* currentListener = nullptr;

class OnListenerTask {
 public:
  explicit OnListenerTask(const ConnectorListener* listener) { currentListener = listener; }
  ~OnListenerTask() { currentListener = nullptr; }
  OnListenerTask(const OnListenerTask&) = delete;
  OnListenerTask& operator=(const OnListenerTask&) = delete;
};

// A session hand-over is one record, lent to each handler in turn. A telemetry hand-over is one
// tick's samples, moved once into a shared immutable tick that every handler and queue holds
// instead of a copy of its own.
model::Session& Shared(model::Session& session) {
  return session;
}
model::TelemetryTick Shared(connectors::TelemetryBatch& batch) {
  return std::make_shared<const connectors::TelemetryBatch>(std::move(batch));
}

bool Empty(const model::Session&) {
  return false;
}
bool Empty(const model::TelemetryTick& tick) {
  return tick->empty();
}

const model::Session& First(const model::Session& session) {
  return session;
}
const model::Telemetry& First(const model::TelemetryTick& tick) {
  return tick->front();
}

void Deliver(DataHandler& handler, const model::Session& session) {
  handler.HandleSession(session);
}
void Deliver(DataHandler& handler, const model::TelemetryTick& tick) {
  handler.HandleTelemetryTick(tick);
}

void LogFirst(std::string_view sourceID, const model::Session& session) {
  log::Printf("received first session source={} server={:?} track={:?} drivers={}", sourceID,
              session.ServerName, session.TrackName, session.Drivers.size());
}
void LogFirst(std::string_view sourceID, const model::Telemetry& telemetry) {
  log::Printf("received first telemetry source={} driver_id={}", sourceID, telemetry.DriverID);
}

// A connector is not supposed to throw; if one does, it counts as a failed attempt rather than
// ending the process.
base::Status Guarded(const std::function<base::Status()>& listen) {
  try {
    return listen();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  } catch (...) {
    return base::Fail("unknown exception");
  }
}

}  // namespace

ConnectorListener::ConnectorListener(std::shared_ptr<const Instance> instance,
                                     std::vector<std::shared_ptr<DataHandler>> handlers,
                                     base::Clock& clock)
    : instance_(std::move(instance)), sourceID_(instance_->SourceID()), clock_(clock) {
  for (auto& h : handlers)
    handlers_.Append(std::move(h));
}

ConnectorListener::~ConnectorListener() {
  CancelAndJoin();
}

base::Status ConnectorListener::Run(const base::Context& ctx) {
  if (!instance_->Connector) {
    return base::Fail(base::Errorf("no connector for source {}", sourceID_));
  }
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("listener closed");
  if (started_) return base::Fail("listener already running");
  started_ = true;
  auto [runCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  OpenStream("telemetry", runCtx, &connectors::Connector::ListenTelemetry);
  OpenStream("session", runCtx, &connectors::Connector::ListenSession);
  return {};
}

void ConnectorListener::Close() {
  CancelAndJoin();
  for (std::size_t i = 0; i < handlers_.Len(); ++i) {
    auto* closer = dynamic_cast<HandlerCloser*>(handlers_.Get(i).get());
    if (closer == nullptr) continue;
    try {
      (void)closer->Close();
    } catch (...) {
      // A failing Close must not keep the other handlers open.
    }
  }
}

bool ConnectorListener::OnOwnTask() const {
  return currentListener == this;
}

void ConnectorListener::CancelAndJoin() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (!OnOwnTask()) tasks_.Wait();
}

base::Status ConnectorListener::OpenWithLog(std::string_view kind, base::LogThrottle& log,
                                            const std::function<base::Status()>& listen) {
  base::Status opened = Guarded(listen);
  if (!opened) {
    if (const auto decision = log.Observe(clock_.Monotonic()); decision.log) {
      log::Printf(
          "connector {} listen failed source={} process={} pid={} err={} suppressed_errors={}",
          kind, sourceID_, instance_->ProcessName, instance_->PID, opened.error(),
          decision.suppressed);
    }
    return opened;
  }
  if (log.Suppressed() > 0) {
    log::Printf("connector {} listen recovered source={} suppressed_errors={}", kind, sourceID_,
                log.Suppressed());
  }
  return {};
}

template <typename Item>
void ConnectorListener::OpenStream(std::string_view kind, const base::Context& ctx,
                                   Listen<Item> listen) {
  tasks_.Go(fmt::format("{} listener {}", kind, sourceID_), [this, kind, ctx, listen] {
    OnListenerTask onTask(this);
    base::LogThrottle log(kListenFailureLogInterval);
    utils::RetryFunc(
        ctx,
        [&] {
          return OpenWithLog(kind, log, [&] {
            return StartStream(kind, ctx, (instance_->Connector.get()->*listen)(ctx));
          });
        },
        clock_);
  });
}

template <typename Item>
base::Status ConnectorListener::StartStream(
    std::string_view kind, const base::Context& ctx,
    base::Result<std::shared_ptr<base::Channel<Item>>> opened) {
  if (!opened) return base::Fail(std::move(opened).error());
  std::shared_ptr<base::Channel<Item>> stream = std::move(*opened);
  if (!stream) return base::Fail(base::Errorf("connector returned no {} stream", kind));
  tasks_.Go(fmt::format("{} handler {}", kind, sourceID_),
            [this, ctx, kind, stream = std::move(stream)] {
              OnListenerTask onTask(this);
              HandleStream(ctx, *stream, kind);
            });
  return {};
}

template <typename Item>
void ConnectorListener::HandleStream(const base::Context& ctx, base::Channel<Item>& stream,
                                     std::string_view kind) {
  const base::Instant warnAt = clock_.Monotonic() + kSilenceWarning;
  bool timerPending = true;  // until it fires or the first record arrives
  bool received = false;
  std::vector<std::shared_ptr<DataHandler>> handlers;
  // A handler's exception ends this stream only; the other stream goes on.
  try {
    for (;;) {
      std::optional<Item> item;
      if (timerPending) {
        auto got = stream.RecvUntil(ctx, clock_, warnAt);
        if (got.status == base::RecvStatus::kTimedOut) {
          timerPending = false;
          log::Printf("no {} received yet source={} process={} pid={}", kind, sourceID_,
                      instance_->ProcessName, instance_->PID);
          continue;
        }
        if (got.status != base::RecvStatus::kValue) return;
        item = std::move(got.value);
      } else {
        item = stream.Recv(ctx);
        if (!item) return;
      }
      const auto& records = Shared(*item);
      if (Empty(records)) continue;
      if (!received) {
        received = true;
        timerPending = false;
        LogFirst(sourceID_, First(records));
      }
      // The list is read once per hand-over, one element at a time, so a tick of a full field
      // costs two list locks per handler rather than two per handler and car; no list lock is
      // held while a handler runs. Each handler takes the whole hand-over before the next one.
      handlers.clear();
      for (std::size_t i = 0; i < handlers_.Len(); ++i)
        handlers.push_back(handlers_.Get(i));
      for (const auto& handler : handlers)
        Deliver(*handler, records);
    }
  } catch (const std::exception& e) {
    LogHandlerFailure(kind, e.what());
  } catch (...) {
    LogHandlerFailure(kind, "unknown exception");
  }
}

void ConnectorListener::LogHandlerFailure(std::string_view kind, std::string_view what) const {
  log::Printf("{} handler failed source={} process={} pid={} err={}; {} stream stopped", kind,
              sourceID_, instance_->ProcessName, instance_->PID, what, kind);
}

}  // namespace stintra::monitor
