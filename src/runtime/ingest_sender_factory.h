#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/wait_group.h"
#include "ingest/sender.h"
#include "runtime/config.h"
#include "runtime/sender_factory.h"

namespace stintra::runtime {

// Makes one ingest sender per instance for `ingest` and `apiKey`, and runs it on a task of its
// own with the context it was asked with. The task holds the sender until it has stopped (its
// context ended, or it retired and delivered its laps), then lets it go; Wait joins the tasks.
//
// Threads: NewSender and SetClock come from the runtime (its start and its monitor's threads);
// mu_ guards clock_. The senders' tasks touch nothing of the factory's.
class IngestSenderFactory final : public SenderFactory {
 public:
  IngestSenderFactory(std::string monitorVersion, IngestConfig ingest, std::string apiKey);
  ~IngestSenderFactory() override;

  std::shared_ptr<monitor::Sender> NewSender(const base::Context& ctx,
                                             const std::string& sourceID) override;
  void SetClock(base::Clock& clock) override;
  void Wait() override;
  void DeliverKeptLaps(const base::Context& ctx) override;

 private:
  // A sender for `sourceID` running on a task of the factory's; null before SetClock.
  std::shared_ptr<ingest::IngestSender> Start(const base::Context& ctx,
                                              const std::string& sourceID);

  const std::string monitorVersion_;
  const IngestConfig ingest_;
  const std::string apiKey_;
  std::mutex mu_;
  // The runtime's, given before its first NewSender; without one the factory makes no sender.
  base::Clock* clock_ = nullptr;
  base::TaskGroup tasks_;
};

std::shared_ptr<SenderFactory> NewIngestSenderFactory(std::string monitorVersion,
                                                      IngestConfig ingest, std::string apiKey);

}  // namespace stintra::runtime
