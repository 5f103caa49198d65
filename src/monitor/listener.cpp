#include "monitor/listener.h"

#include <exception>
#include <span>
#include <utility>

#include "base/log.h"
#include "utils/retry.h"

namespace stintra::monitor {
namespace {

namespace log = base::log;

// The listener whose task the current thread runs, so that Close called from a handler does not
// wait for itself.
thread_local const ConnectorListener* current_listener = nullptr;

class OnListenerTask {
 public:
  explicit OnListenerTask(const ConnectorListener* listener) { current_listener = listener; }
  ~OnListenerTask() { current_listener = nullptr; }
  OnListenerTask(const OnListenerTask&) = delete;
  OnListenerTask& operator=(const OnListenerTask&) = delete;
};

// A session hand-over is one record; a telemetry hand-over is one tick's samples.
std::span<const model::Session> Records(const model::Session& session) {
  return {&session, 1};
}
std::span<const model::Telemetry> Records(const connectors::TelemetryBatch& batch) {
  return batch;
}

void Deliver(DataHandler& handler, const model::Session& session) {
  handler.HandleSession(session);
}
void Deliver(DataHandler& handler, const model::Telemetry& telemetry) {
  handler.HandleTelemetry(telemetry);
}

void LogFirst(std::string_view source_id, const model::Session& session) {
  log::Printf("received first session source={} server={:?} track={:?} drivers={}", source_id,
              session.ServerName, session.TrackName, session.Drivers.size());
}
void LogFirst(std::string_view source_id, const model::Telemetry& telemetry) {
  log::Printf("received first telemetry source={} driver_id={}", source_id, telemetry.DriverID);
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
    : instance_(std::move(instance)), source_id_(instance_->SourceID()), clock_(clock) {
  for (auto& h : handlers)
    handlers_.Append(std::move(h));
}

ConnectorListener::~ConnectorListener() {
  CancelAndJoin();
}

base::Status ConnectorListener::Run(const base::Context& ctx) {
  if (!instance_->Connector) {
    return base::Fail(base::Errorf("no connector for source {}", source_id_));
  }
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("listener closed");
  if (started_) return base::Fail("listener already running");
  started_ = true;
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  OpenStream("telemetry", run_ctx, &connectors::Connector::ListenTelemetry);
  OpenStream("session", run_ctx, &connectors::Connector::ListenSession);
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
  return current_listener == this;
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

base::Status ConnectorListener::OpenWithLog(std::string_view kind, OpenLog& log,
                                            const std::function<base::Status()>& listen) {
  base::Status opened = Guarded(listen);
  if (!opened) {
    const base::Instant now = clock_.Monotonic();
    if (!log.last_logged || now - *log.last_logged >= kListenFailureLogInterval) {
      log::Printf(
          "connector {} listen failed source={} process={} pid={} err={} suppressed_errors={}",
          kind, source_id_, instance_->ProcessName, instance_->PID, opened.error(), log.suppressed);
      log.last_logged = now;
      log.suppressed = 0;
    } else {
      ++log.suppressed;
    }
    return opened;
  }
  if (log.suppressed > 0) {
    log::Printf("connector {} listen recovered source={} suppressed_errors={}", kind, source_id_,
                log.suppressed);
  }
  return {};
}

template <typename Item>
void ConnectorListener::OpenStream(std::string_view kind, const base::Context& ctx,
                                   Listen<Item> listen) {
  tasks_.Go([this, kind, ctx, listen] {
    OnListenerTask on_task(this);
    OpenLog log;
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
  tasks_.Go([this, ctx, kind, stream = std::move(stream)] {
    OnListenerTask on_task(this);
    HandleStream(ctx, *stream, kind);
  });
  return {};
}

template <typename Item>
void ConnectorListener::HandleStream(const base::Context& ctx, base::Channel<Item>& stream,
                                     std::string_view kind) {
  const base::Instant warn_at = clock_.Monotonic() + kSilenceWarning;
  bool timer_pending = true;  // until it fires or the first record arrives
  bool received = false;
  std::vector<std::shared_ptr<DataHandler>> handlers;
  // A handler's exception ends this stream only; the other stream goes on.
  try {
    for (;;) {
      std::optional<Item> item;
      if (timer_pending) {
        auto got = stream.RecvUntil(ctx, clock_, warn_at);
        if (got.status == base::RecvStatus::kTimedOut) {
          timer_pending = false;
          log::Printf("no {} received yet source={} process={} pid={}", kind, source_id_,
                      instance_->ProcessName, instance_->PID);
          continue;
        }
        if (got.status != base::RecvStatus::kValue) return;
        item = std::move(got.value);
      } else {
        item = stream.Recv(ctx);
        if (!item) return;
      }
      const auto records = Records(*item);
      if (records.empty()) continue;
      if (!received) {
        received = true;
        timer_pending = false;
        LogFirst(source_id_, records.front());
      }
      // The list is read once per hand-over, one element at a time, so a tick of a full field
      // costs two list locks per handler rather than two per handler and car; no list lock is
      // held while a handler runs.
      handlers.clear();
      for (std::size_t i = 0; i < handlers_.Len(); ++i)
        handlers.push_back(handlers_.Get(i));
      for (const auto& record : records) {
        for (const auto& handler : handlers)
          Deliver(*handler, record);
      }
    }
  } catch (...) {
  }
}

}  // namespace stintra::monitor
