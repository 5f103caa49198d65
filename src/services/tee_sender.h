#pragma once

// The sender path of the desktop: every record goes to the instance's ingest sender first and
// then to the local live view, so the window shows what is streamed even while the cloud
// cannot be reached.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "monitor/sender.h"
#include "runtime/sender_factory.h"

namespace stintra::services {

class LocalLiveService;

// Hands one source's records to the local live view. Belongs to that source's listener, so
// the remembered connector name needs no lock.
class LocalLiveSender final : public monitor::Sender {
 public:
  LocalLiveSender(LocalLiveService& live, std::string sourceID);

  void SendSession(const model::Session& session) override;
  void SendTelemetry(const model::Telemetry& telemetry) override;
  void SendTelemetryTick(model::TelemetryTick tick) override;
  void SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) override;
  void SetConnector(std::string_view name) override;

 private:
  LocalLiveService& live_;
  const std::string sourceID_;
  std::string connector_;
};

// `primary` first, then `local`, with the same arguments.
class TeeSender final : public monitor::Sender {
 public:
  TeeSender(std::shared_ptr<monitor::Sender> primary, std::shared_ptr<monitor::Sender> local);

  void SendSession(const model::Session& session) override;
  void SendTelemetry(const model::Telemetry& telemetry) override;
  void SendTelemetryTick(model::TelemetryTick tick) override;
  void SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) override;
  void SetConnector(std::string_view name) override;
  // The instance is gone: the ingest sender delivers what laps it holds and stops.
  void Retire() override;

 private:
  const std::shared_ptr<monitor::Sender> primary_;
  const std::shared_ptr<monitor::Sender> local_;
};

// Wraps the ingest sender factory: each instance gets a tee of its ingest sender and a local
// live sender. Keeps the ingest senders so a stop at exit can wait for their lap queues.
// Thread-safe: `mu_` guards `primaries_`.
class TeeSenderFactory final : public runtime::SenderFactory {
 public:
  TeeSenderFactory(std::shared_ptr<runtime::SenderFactory> ingest, LocalLiveService& live);

  std::shared_ptr<monitor::Sender> NewSender(const base::Context& ctx,
                                             const std::string& sourceID) override;
  void SetClock(base::Clock& clock) override { ingest_->SetClock(clock); }
  void Wait() override { ingest_->Wait(); }
  void DeliverKeptLaps(const base::Context& ctx) override { ingest_->DeliverKeptLaps(ctx); }

  // Waits (on `clock`, at most `limit`) until no ingest sender holds a lap frame; false when
  // some were still queued.
  bool WaitForLapFrames(base::Clock& clock, base::Duration limit);

 private:
  const std::shared_ptr<runtime::SenderFactory> ingest_;
  LocalLiveService& live_;
  std::mutex mu_;
  std::vector<std::weak_ptr<monitor::Sender>> primaries_;
};

}  // namespace stintra::services
