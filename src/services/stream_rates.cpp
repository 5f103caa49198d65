#include "services/stream_rates.h"

#include <chrono>
#include <utility>

namespace stintra::services {

StreamCounts StreamCounter::Take() {
  return StreamCounts{.telemetry = telemetry_.exchange(0, std::memory_order_relaxed),
                      .sessions = sessions_.exchange(0, std::memory_order_relaxed)};
}

CountingSender::CountingSender(std::shared_ptr<monitor::Sender> inner,
                               std::shared_ptr<StreamCounter> counter)
    : inner_(std::move(inner)), counter_(std::move(counter)) {}

void CountingSender::SendSession(const model::Session& session) {
  counter_->AddSession();
  inner_->SendSession(session);
}

void CountingSender::SendTelemetry(const model::Telemetry& telemetry) {
  counter_->AddTelemetry();
  inner_->SendTelemetry(telemetry);
}

void CountingSender::SendTelemetryTick(model::TelemetryTick tick) {
  counter_->AddTelemetry();
  inner_->SendTelemetryTick(std::move(tick));
}

void CountingSender::SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) {
  inner_->SendLapFrame(std::move(frame));
}

void CountingSender::SetConnector(std::string_view name) {
  inner_->SetConnector(name);
}

void CountingSender::Retire() {
  inner_->Retire();
}

CountingSenderFactory::CountingSenderFactory(std::shared_ptr<runtime::SenderFactory> inner,
                                             std::shared_ptr<StreamCounter> counter)
    : inner_(std::move(inner)), counter_(std::move(counter)) {}

std::shared_ptr<monitor::Sender> CountingSenderFactory::NewSender(const base::Context& ctx,
                                                                  const std::string& sourceID) {
  auto inner = inner_->NewSender(ctx, sourceID);
  if (!inner) return nullptr;
  return std::make_shared<CountingSender>(std::move(inner), counter_);
}

RateMeter::RateMeter(base::Clock& clock) : clock_(clock), last_(clock.Monotonic()) {}

StreamRates RateMeter::Sample(StreamCounter& counter) {
  const base::Instant now = clock_.Monotonic();
  const StreamCounts counts = counter.Take();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (seconds <= 0) return {};
  return StreamRates{.telemetryHz = static_cast<double>(counts.telemetry) / seconds,
                     .scoringHz = static_cast<double>(counts.sessions) / seconds};
}

}  // namespace stintra::services
