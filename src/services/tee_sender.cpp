#include "services/tee_sender.h"

#include <chrono>
#include <utility>

#include "ingest/sender.h"
#include "services/local_live_service.h"

namespace stintra::services {

LocalLiveSender::LocalLiveSender(LocalLiveService& live, std::string sourceID)
    : live_(live), sourceID_(std::move(sourceID)) {}

void LocalLiveSender::SendSession(const model::Session& session) {
  if (!session.Connector.empty() || connector_.empty()) {
    live_.ObserveSession(sourceID_, session);
    return;
  }
  model::Session named = session;
  named.Connector = connector_;
  live_.ObserveSession(sourceID_, named);
}

void LocalLiveSender::SendTelemetry(const model::Telemetry& telemetry) {
  live_.ObserveTelemetry(sourceID_, telemetry);
}

void LocalLiveSender::SendTelemetryTick(model::TelemetryTick tick) {
  live_.ObserveTelemetryBatch(sourceID_, *tick);
}

void LocalLiveSender::SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) {
  live_.ObserveLapFrame(sourceID_, frame.get());
}

void LocalLiveSender::SetConnector(std::string_view name) {
  if (!name.empty()) connector_ = name;
}

TeeSender::TeeSender(std::shared_ptr<monitor::Sender> primary,
                     std::shared_ptr<monitor::Sender> local)
    : primary_(std::move(primary)), local_(std::move(local)) {}

void TeeSender::SendSession(const model::Session& session) {
  if (primary_) primary_->SendSession(session);
  local_->SendSession(session);
}

void TeeSender::SendTelemetry(const model::Telemetry& telemetry) {
  if (primary_) primary_->SendTelemetry(telemetry);
  local_->SendTelemetry(telemetry);
}

void TeeSender::SendTelemetryTick(model::TelemetryTick tick) {
  if (primary_) primary_->SendTelemetryTick(tick);
  local_->SendTelemetryTick(std::move(tick));
}

void TeeSender::SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) {
  if (primary_) primary_->SendLapFrame(frame);
  local_->SendLapFrame(std::move(frame));
}

void TeeSender::SetConnector(std::string_view name) {
  if (primary_) primary_->SetConnector(name);
  local_->SetConnector(name);
}

void TeeSender::Retire() {
  if (primary_) primary_->Retire();
  local_->Retire();
}

TeeSenderFactory::TeeSenderFactory(std::shared_ptr<runtime::SenderFactory> ingest,
                                   LocalLiveService& live)
    : ingest_(std::move(ingest)), live_(live) {}

std::shared_ptr<monitor::Sender> TeeSenderFactory::NewSender(const base::Context& ctx,
                                                             const std::string& sourceID) {
  auto primary = ingest_->NewSender(ctx, sourceID);
  {
    std::lock_guard lock(mu_);
    primaries_.push_back(primary);
  }
  return std::make_shared<TeeSender>(std::move(primary),
                                     std::make_shared<LocalLiveSender>(live_, sourceID));
}

bool TeeSenderFactory::WaitForLapFrames(base::Clock& clock, base::Duration limit) {
  const base::Instant until = clock.Monotonic() + limit;
  const auto queued = [this] {
    std::lock_guard lock(mu_);
    for (const auto& weak : primaries_) {
      const auto ingest = std::dynamic_pointer_cast<ingest::IngestSender>(weak.lock());
      if (ingest && ingest->QueuedLapFrames() > 0) return true;
    }
    return false;
  };
  while (queued()) {
    if (clock.Monotonic() >= until) return false;
    clock.Sleep(base::Context::Background(), std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace stintra::services
