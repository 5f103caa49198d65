#include "ingest/sender.h"

#include "base/log.h"

namespace stintra::ingest {

SenderOption WithInsecure() {
  return [](SenderConfig& c) { c.insecure = true; };
}
SenderOption WithMonitorVersion(std::string version) {
  return [v = std::move(version)](SenderConfig& c) { c.monitorVersion = v; };
}
SenderOption WithClientCaps(std::string caps) {
  return [v = std::move(caps)](SenderConfig& c) { c.clientCaps = v; };
}
SenderOption WithSourceID(std::string id) {
  return [v = std::move(id)](SenderConfig& c) { c.sourceID = v; };
}
SenderOption WithTLSPins(std::vector<std::string> pins) {
  return [v = std::move(pins)](SenderConfig& c) { c.tlsPins = v; };
}
SenderOption WithCAFile(std::string path) {
  return [v = std::move(path)](SenderConfig& c) { c.caFile = v; };
}
SenderOption WithLapConfirmLimit(base::Duration limit) {
  return [limit](SenderConfig& c) { c.lapConfirmLimit = limit; };
}

SenderOption WithLapSpool(std::string dir) {
  return [v = std::move(dir)](SenderConfig& c) { c.lapSpoolDir = v; };
}

namespace {

SenderConfig Apply(const std::vector<SenderOption>& options) {
  SenderConfig config;
  for (const auto& option : options)
    option(config);
  return config;
}

}  // namespace

IngestSender::IngestSender(std::string endpoint, std::string apiKey, base::Clock& clock,
                           const std::vector<SenderOption>& options)
    : endpoint_(std::move(endpoint)),
      apiKey_(std::move(apiKey)),
      config_(Apply(options)),
      clock_(clock),
      lapSpools_(config_.lapSpoolDir) {}

std::shared_ptr<IngestSender> NewIngestSender(std::string endpoint, std::string apiKey,
                                              base::Clock& clock,
                                              const std::vector<SenderOption>& options) {
  return std::make_shared<IngestSender>(std::move(endpoint), std::move(apiKey), clock, options);
}

IngestSender::~IngestSender() {
  {
    std::lock_guard lock(runMu_);
    closing_ = true;
  }
  cancelRun();
  cancelActiveStreams();
  tasks_.Wait();
}

void IngestSender::cancelRun() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(runMu_);
    cancel = runCancel_;
  }
  if (cancel) cancel();
}

void IngestSender::Retire() {
  retiredAt_ = clock_.Monotonic();
  retired_ = true;
  (void)telemetryBuffer_.GetAll();
  bool stopNow = false;
  {
    std::lock_guard lock(runMu_);
    // Before the loops run nothing takes laps from the buffer; once they run, the lap loop
    // stops the sender when it has delivered the last one.
    stopNow = !loopsStarted_ && QueuedLapFrames() == 0;
  }
  if (stopNow) cancelRun();
}

bool IngestSender::retiredTooLong() {
  if (!retired_ || clock_.Monotonic() - retiredAt_.load() < kRetiredDeliveryLimit) return false;
  // The writer's laps go to the spool too; a sender without a spool holds them in memory.
  if (!lapSpools_.Current() ||
      lapFrameBuffer_.AnyOf([](const SpooledLap& lap) { return !lap.spool; })) {
    return false;
  }
  base::log::Printf("retired sender stops: {} laps left in the spool for a later run",
                    QueuedLapFrames());
  return true;
}

void IngestSender::WaitStopped() {
  std::optional<base::Context> run;
  {
    std::lock_guard lock(runMu_);
    run = runDone_;
  }
  if (run) run->Wait();
  tasks_.Wait();
}

void IngestSender::SendSession(const model::Session& session) {
  SetServerName(session.ServerName);
  sessionBuffer_.Add(session);
  sessionWake_.Notify();
}

void IngestSender::SendTelemetry(const model::Telemetry& telemetry) {
  if (retired_) return;  // nobody watches a removed instance live
  telemetryBuffer_.Add(std::make_shared<const model::Telemetry>(telemetry));
}

void IngestSender::SendTelemetryTick(model::TelemetryTick tick) {
  if (retired_ || !tick) return;
  telemetryBuffer_.AddEachOf(std::span(*tick), [&tick](const model::Telemetry& sample) {
    return model::SharedTelemetry(tick, &sample);
  });
}

void IngestSender::SendLapFrame(std::shared_ptr<const ::stintra::ingest::v1::LapFrame> frame) {
  if (!frame) return;
  // Laps another sender of this name left in its spool go out before this one.
  if (auto left = lapSpools_.TakeOverIfFreed(); !left.empty()) {
    lapFrameBuffer_.PutBackFront(std::move(left));
  }
  lapWriter_.Keep(lapSpools_.Current(), std::move(frame));
}

void IngestSender::SetServerName(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(serverNameMu_);
  if (name == serverName_) return;
  std::string previous = std::exchange(serverName_, std::string(name));
  // Laps an earlier run kept for this name go out before anything queued since.
  if (auto kept = lapSpools_.Select(serverName_); !kept.empty()) {
    lapFrameBuffer_.PutBackFront(std::move(kept));
  }
  if (previous.empty()) {
    nameReady_.Fire();
    return;
  }
  base::log::Printf("server_name changed {:?} -> {:?}; reconnecting streams", previous,
                    serverName_);
  cancelActiveStreams();
}

void IngestSender::SetConnector(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(serverNameMu_);
  if (name == connector_) return;
  std::string previous = std::exchange(connector_, std::string(name));
  if (previous.empty()) return;
  base::log::Printf("connector changed {:?} -> {:?}; reconnecting streams", previous, connector_);
  cancelActiveStreams();
}

void IngestSender::cancelActiveStreams() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(streamMu_);
    cancel = std::exchange(streamCancel_, base::CancelFunc());
  }
  cancel();
}

void IngestSender::Close() {
  cancelActiveStreams();
  std::shared_ptr<connect::Client> http;
  {
    std::lock_guard lock(httpMu_);
    http = httpClient_;
  }
  if (http) http->CloseIdleConnections();
}

void IngestSender::Shutdown() {
  const Streams current = streams();
  if (current.session) (void)current.session->DrainError();
  if (current.telemetry) (void)current.telemetry->DrainError();
  if (current.lapFrames) (void)current.lapFrames->DrainError();
  Close();
}

IngestSender::Streams IngestSender::streams() const {
  std::lock_guard lock(clientsMu_);
  return streams_;
}

}  // namespace stintra::ingest
