#include "agent/observed_sender.h"

#include <utility>

#include "ingest/sender.h"

namespace stintra::agent {

ObservedSender::ObservedSender(std::string sourceID, std::shared_ptr<monitor::Sender> inner)
    : sourceID_(std::move(sourceID)), inner_(std::move(inner)) {}

void ObservedSender::SendSession(const model::Session& session) {
  sessions_.fetch_add(1, std::memory_order_relaxed);
  auto copy = std::make_shared<const model::Session>(session);
  {
    std::lock_guard lock(mu_);
    lastSession_ = std::move(copy);
  }
  inner_->SendSession(session);
}

void ObservedSender::SendTelemetry(const model::Telemetry& telemetry) {
  telemetry_.fetch_add(1, std::memory_order_relaxed);
  inner_->SendTelemetry(telemetry);
}

void ObservedSender::SendTelemetryTick(model::TelemetryTick tick) {
  telemetry_.fetch_add(tick->size(), std::memory_order_relaxed);
  inner_->SendTelemetryTick(std::move(tick));
}

void ObservedSender::SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) {
  if (frame) laps_.fetch_add(1, std::memory_order_relaxed);
  inner_->SendLapFrame(std::move(frame));
}

void ObservedSender::SetConnector(std::string_view name) {
  inner_->SetConnector(name);
}

void ObservedSender::Retire() {
  inner_->Retire();
}

SenderStats ObservedSender::Stats() const {
  SenderStats s;
  s.sourceID = sourceID_;
  s.handed = {sessions_.load(std::memory_order_relaxed), telemetry_.load(std::memory_order_relaxed),
              laps_.load(std::memory_order_relaxed)};
  if (const auto* ingestSender = dynamic_cast<const ingest::IngestSender*>(inner_.get())) {
    s.queued = StreamCounts{ingestSender->QueuedSessions(), ingestSender->QueuedTelemetry(),
                            ingestSender->QueuedLapFrames()};
    s.lapsSetAside = ingestSender->SetAsideLapFrames();
  }
  std::lock_guard lock(mu_);
  s.lastSession = lastSession_;
  return s;
}

ObservingSenderFactory::ObservingSenderFactory(std::shared_ptr<runtime::SenderFactory> inner)
    : inner_(std::move(inner)) {}

std::shared_ptr<monitor::Sender> ObservingSenderFactory::NewSender(const base::Context& ctx,
                                                                   const std::string& sourceID) {
  auto inner = inner_->NewSender(ctx, sourceID);
  if (!inner) return nullptr;
  auto observed = std::make_shared<ObservedSender>(sourceID, std::move(inner));
  std::lock_guard lock(mu_);
  // Senders of instances gone since are dropped here, so restarts do not pile up entries.
  std::erase_if(senders_, [](const auto& entry) { return entry.second.expired(); });
  senders_[sourceID] = observed;
  return observed;
}

std::map<std::string, SenderStats> ObservingSenderFactory::Stats() const {
  std::map<std::string, std::shared_ptr<ObservedSender>> senders;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, weak] : senders_) {
      if (auto sender = weak.lock()) senders.emplace(id, std::move(sender));
    }
  }
  std::map<std::string, SenderStats> out;
  for (const auto& [id, sender] : senders)
    out.emplace(id, sender->Stats());
  return out;
}

}  // namespace stintra::agent
