#pragma once

// What the simulators' readers hand to the senders, counted on the way, and turned into the
// rates the page shows: telemetry reads and session (scoring) reads per second.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "monitor/sender.h"
#include "runtime/sender_factory.h"

namespace stintra::services {

struct StreamCounts {
  std::uint64_t telemetry = 0;  // telemetry reads: one per tick, whatever the number of cars
  std::uint64_t sessions = 0;   // session snapshots
};

// Thread-safe: the listener threads add, the heartbeat takes.
class StreamCounter {
 public:
  void AddTelemetry() { telemetry_.fetch_add(1, std::memory_order_relaxed); }
  void AddSession() { sessions_.fetch_add(1, std::memory_order_relaxed); }
  // What was added since the last Take.
  StreamCounts Take();

 private:
  std::atomic<std::uint64_t> telemetry_{0};
  std::atomic<std::uint64_t> sessions_{0};
};

// Passes everything to `inner` and counts it on the way.
class CountingSender final : public monitor::Sender {
 public:
  CountingSender(std::shared_ptr<monitor::Sender> inner, std::shared_ptr<StreamCounter> counter);

  void SendSession(const model::Session& session) override;
  void SendTelemetry(const model::Telemetry& telemetry) override;
  void SendTelemetryTick(model::TelemetryTick tick) override;
  void SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) override;
  void SetConnector(std::string_view name) override;
  void Retire() override;

 private:
  const std::shared_ptr<monitor::Sender> inner_;
  const std::shared_ptr<StreamCounter> counter_;
};

// Wraps every sender of `inner` in a CountingSender adding to one counter.
class CountingSenderFactory final : public runtime::SenderFactory {
 public:
  CountingSenderFactory(std::shared_ptr<runtime::SenderFactory> inner,
                        std::shared_ptr<StreamCounter> counter);

  std::shared_ptr<monitor::Sender> NewSender(const base::Context& ctx,
                                             const std::string& sourceID) override;
  void SetClock(base::Clock& clock) override { inner_->SetClock(clock); }
  void Wait() override { inner_->Wait(); }

 private:
  const std::shared_ptr<runtime::SenderFactory> inner_;
  const std::shared_ptr<StreamCounter> counter_;
};

struct StreamRates {
  double telemetryHz = 0;
  double scoringHz = 0;
};

// Rates over the time between one sample and the one before (the first: since construction).
// Used by one thread.
class RateMeter {
 public:
  explicit RateMeter(base::Clock& clock);
  StreamRates Sample(StreamCounter& counter);

 private:
  base::Clock& clock_;
  base::Instant last_;
};

}  // namespace stintra::services
