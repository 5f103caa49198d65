#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "connectors/connector.h"
#include "connectors/iracing/shared_memory.h"
#include "connectors/iracing/tick_reader.h"

namespace stintra::connectors::iracing {

struct Options {
  base::Duration SessionPollInterval = std::chrono::seconds(1);
  base::Duration TelemetryPollInterval = std::chrono::milliseconds(16);
  // The simulator's; tests publish under a name of their own.
  std::string MappingName = kMappingName;
};

// Polls iRacing's mapping: every TelemetryPollInterval one sample of the player's car, every
// SessionPollInterval one session with every car. Channels are hand-overs (capacity 0): a slow
// consumer slows the polling instead of queueing records.
//
// The first successful Listen maps the memory; when that call's context ends, the mapping is
// closed once every loop has returned. A later Listen maps it again.
class IRacingConnector final : public connectors::Connector {
 public:
  explicit IRacingConnector(base::Clock& clock, Options options = {});
  // Ends every loop still running and joins it.
  ~IRacingConnector() override;

  IRacingConnector(const IRacingConnector&) = delete;
  IRacingConnector& operator=(const IRacingConnector&) = delete;

  base::Result<TelemetryStream> ListenTelemetry(const base::Context& ctx) override;
  base::Result<SessionStream> ListenSession(const base::Context& ctx) override;

 private:
  // Maps the memory when not mapped and counts one more loop; the loop's context.
  base::Result<base::Context> Start(const base::Context& ctx);
  // Once the start's context has ended: waits for every loop, then unmaps.
  void Stop();
  void LoopDone();
  // Runs a counted loop on a thread of its own; LoopDone follows it.
  base::Status Go(std::function<void()> loop);

  std::optional<TelemetryBatch> GatherTelemetry(std::vector<std::byte>& scratch);
  std::optional<model::Session> GatherSession(std::vector<std::byte>& scratch);

  template <typename T, typename Gather>
  void Poll(const base::Context& ctx, base::Duration interval, base::Channel<T>& out,
            const char* kind, Gather gather);

  base::Clock& clock_;
  const Options options_;
  SharedMemory shm_;
  TickReader reader_;

  std::mutex lifeMu_;  // guards the fields below
  std::condition_variable loopsDone_;
  bool initialized_ = false;  // mapped, and a watcher waits for the start's context to end
  int loops_ = 0;             // loops running
  std::vector<base::CancelFunc> cancels_;  // of every context this connector runs on

  base::TaskGroup tasks_;
};

}  // namespace stintra::connectors::iracing
