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
SenderOption WithClock(base::Clock& clock) {
  return [p = &clock](SenderConfig& c) { c.clock = p; };
}

namespace {

SenderConfig Apply(const std::vector<SenderOption>& options) {
  SenderConfig config;
  for (const auto& option : options)
    option(config);
  return config;
}

}  // namespace

IngestSender::IngestSender(std::string endpoint, std::string apiKey,
                           const std::vector<SenderOption>& options)
    : endpoint_(std::move(endpoint)),
      apiKey_(std::move(apiKey)),
      config_(Apply(options)),
      clock_(*config_.clock) {}

std::shared_ptr<IngestSender> NewIngestSender(std::string endpoint, std::string apiKey,
                                              const std::vector<SenderOption>& options) {
  return std::make_shared<IngestSender>(std::move(endpoint), std::move(apiKey), options);
}

IngestSender::~IngestSender() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(runMu_);
    closing_ = true;
    cancel = runCancel_;
  }
  cancel();
  cancelActiveStreams();
  tasks_.Wait();
}

void IngestSender::SendSession(const model::Session& session) {
  SetServerName(session.ServerName);
  sessionBuffer_.Add(session);
  sessionWake_.Notify();
}

void IngestSender::SendTelemetry(const model::Telemetry& telemetry) {
  telemetryBuffer_.Add(telemetry);
}

void IngestSender::SendLapFrame(std::shared_ptr<const ::stintra::ingest::v1::LapFrame> frame) {
  if (frame) lapFrameBuffer_.Add(std::move(frame));
}

void IngestSender::SetServerName(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(serverNameMu_);
  if (name == serverName_) return;
  std::string previous = std::exchange(serverName_, std::string(name));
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
  if (auto c = sessionClient()) (void)c->DrainError();
  if (auto c = telemetryClient()) (void)c->DrainError();
  if (auto c = lapFrameClient()) (void)c->DrainError();
  Close();
}

std::shared_ptr<SessionClient> IngestSender::sessionClient() const {
  std::lock_guard lock(clientsMu_);
  return session_;
}
std::shared_ptr<TelemetryClient> IngestSender::telemetryClient() const {
  std::lock_guard lock(clientsMu_);
  return telemetry_;
}
std::shared_ptr<LapFrameClient> IngestSender::lapFrameClient() const {
  std::lock_guard lock(clientsMu_);
  return lapFrames_;
}

}  // namespace stintra::ingest
