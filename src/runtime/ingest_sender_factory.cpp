#include "runtime/ingest_sender_factory.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "ingest/lap_spools.h"
#include "ingest/sender.h"

namespace stintra::runtime {
namespace {

// The source a sender of laps kept from an earlier run names: the instance that made them is gone.
constexpr char kKeptLapsSourceID[] = "lap-spool";

}  // namespace

IngestSenderFactory::IngestSenderFactory(std::string monitorVersion, IngestConfig ingest,
                                         std::string apiKey)
    : monitorVersion_(std::move(monitorVersion)),
      ingest_(std::move(ingest)),
      apiKey_(std::move(apiKey)) {}

IngestSenderFactory::~IngestSenderFactory() {
  tasks_.Wait();
}

void IngestSenderFactory::SetClock(base::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

std::shared_ptr<monitor::Sender> IngestSenderFactory::NewSender(const base::Context& ctx,
                                                                const std::string& sourceID) {
  return Start(ctx, sourceID);
}

std::shared_ptr<ingest::IngestSender> IngestSenderFactory::Start(const base::Context& ctx,
                                                                 const std::string& sourceID) {
  std::vector<ingest::SenderOption> options{ingest::WithMonitorVersion(monitorVersion_),
                                            ingest::WithClientCaps("deltas"),
                                            ingest::WithSourceID(sourceID)};
  if (!ingest_.TLS) options.push_back(ingest::WithInsecure());
  if (!ingest_.TLSPins.empty()) options.push_back(ingest::WithTLSPins(ingest_.TLSPins));
  if (!ingest_.LapSpoolDir.empty()) options.push_back(ingest::WithLapSpool(ingest_.LapSpoolDir));
  base::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  if (clock == nullptr) return nullptr;  // no runtime passed its clock on
  auto sender = ingest::NewIngestSender(ingest_.URL, apiKey_, *clock, options);
  tasks_.Go("ingest sender", [sender, ctx]() mutable {
    if (sender->Run(ctx)) sender->WaitStopped();
    // Stopped: its threads have ended; dropping it here releases its connection and, once its
    // instance's handlers are gone too, the sender itself.
    sender.reset();
  });
  return sender;
}

void IngestSenderFactory::DeliverKeptLaps(const base::Context& ctx) {
  if (ingest_.LapSpoolDir.empty()) return;
  for (const std::string& serverName : ingest::LapSpools::Recover(ingest_.LapSpoolDir)) {
    auto sender = Start(ctx, kKeptLapsSourceID);
    if (!sender) return;
    base::log::Info("lap spool: sending laps kept for a server not seen yet in this run",
                    {{"server_name", serverName}});
    // Naming the server queues its spool's laps; retired, the sender stops once they are out.
    sender->SetServerName(serverName);
    sender->Retire();
  }
}

void IngestSenderFactory::Wait() {
  tasks_.Wait();
}

std::shared_ptr<SenderFactory> NewIngestSenderFactory(std::string monitorVersion,
                                                      IngestConfig ingest, std::string apiKey) {
  return std::make_shared<IngestSenderFactory>(std::move(monitorVersion), std::move(ingest),
                                               std::move(apiKey));
}

}  // namespace stintra::runtime
