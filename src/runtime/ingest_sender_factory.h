#pragma once

#include <memory>
#include <string>

#include "base/wait_group.h"
#include "runtime/config.h"
#include "runtime/sender_factory.h"

namespace stintra::runtime {

// Makes one ingest sender per instance for `ingest` and `apiKey`, and runs it on a task of its
// own with the context it was asked with; Wait joins those tasks.
class IngestSenderFactory final : public SenderFactory {
 public:
  IngestSenderFactory(std::string monitorVersion, IngestConfig ingest, std::string apiKey);
  ~IngestSenderFactory() override;

  std::shared_ptr<monitor::Sender> NewSender(const base::Context& ctx,
                                             const std::string& sourceID) override;
  void Wait() override;

 private:
  const std::string monitorVersion_;
  const IngestConfig ingest_;
  const std::string apiKey_;
  base::TaskGroup tasks_;
};

std::shared_ptr<SenderFactory> NewIngestSenderFactory(std::string monitorVersion,
                                                      IngestConfig ingest, std::string apiKey);

}  // namespace stintra::runtime
