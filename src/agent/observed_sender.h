#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "monitor/sender.h"
#include "runtime/sender_factory.h"

namespace stintra::agent {

struct StreamCounts {
  std::uint64_t sessions = 0;
  std::uint64_t telemetry = 0;
  std::uint64_t laps = 0;
};

// What the agent shows of one instance's sender.
struct SenderStats {
  std::string sourceID{};
  StreamCounts handed{};                 // records handed to the sender so far
  std::optional<StreamCounts> queued{};  // waiting in the sender's buffers, when it tells
  std::uint64_t lapsSetAside = 0;        // laps the service refused for good
  std::shared_ptr<const model::Session> lastSession{};
};

// Passes everything to the sender it wraps and counts it on the way; keeps the latest session.
class ObservedSender final : public monitor::Sender {
 public:
  ObservedSender(std::string sourceID, std::shared_ptr<monitor::Sender> inner);

  void SendSession(const model::Session& session) override;
  void SendTelemetry(const model::Telemetry& telemetry) override;
  void SendTelemetryTick(model::TelemetryTick tick) override;
  void SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) override;
  void SetConnector(std::string_view name) override;
  void Retire() override;

  SenderStats Stats() const;

 private:
  const std::string sourceID_;
  const std::shared_ptr<monitor::Sender> inner_;
  std::atomic<std::uint64_t> sessions_{0};
  std::atomic<std::uint64_t> telemetry_{0};
  std::atomic<std::uint64_t> laps_{0};
  mutable std::mutex mu_;  // guards lastSession_
  std::shared_ptr<const model::Session> lastSession_;
};

// Wraps every sender another factory makes in an ObservedSender. It only watches them: a sender
// lives as long as its instance's handlers (and the inner factory) hold it.
class ObservingSenderFactory final : public runtime::SenderFactory {
 public:
  explicit ObservingSenderFactory(std::shared_ptr<runtime::SenderFactory> inner);

  std::shared_ptr<monitor::Sender> NewSender(const base::Context& ctx,
                                             const std::string& sourceID) override;
  void SetClock(base::Clock& clock) override { inner_->SetClock(clock); }
  void Wait() override { inner_->Wait(); }
  void DeliverKeptLaps(const base::Context& ctx) override { inner_->DeliverKeptLaps(ctx); }

  // One entry per source ID whose sender is still in use.
  std::map<std::string, SenderStats> Stats() const;

 private:
  const std::shared_ptr<runtime::SenderFactory> inner_;
  mutable std::mutex mu_;  // guards senders_
  std::map<std::string, std::weak_ptr<ObservedSender>> senders_;
};

}  // namespace stintra::agent
