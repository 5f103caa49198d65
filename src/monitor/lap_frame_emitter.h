#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "monitor/handler.h"
#include "monitor/sender.h"

namespace stintra::monitor {

// Seconds to whole milliseconds, halves away from zero; 0 for values that are not positive,
// NaN or infinite; saturates at the largest uint32.
std::uint32_t MsFromSeconds(double seconds);

// Watches one instance's sessions and hands one lap frame to the sender each time a driver's
// completed-lap count goes up. Counts are remembered per server name and driver ID for the
// life of the emitter and never go down, so a restarted session emits nothing for a driver
// until he passes the highest count seen before on that server.
class LapFrameEmitter final : public DataHandler {
 public:
  LapFrameEmitter(std::shared_ptr<Sender> sender, base::Clock& clock);

  void HandleSession(const model::Session& session) override;
  void HandleTelemetry(const model::Telemetry&) override {}
  void HandleTelemetryTick(const model::TelemetryTick&) override {}

 private:
  // Per driver ID, the highest completed-lap count seen.
  using Watermarks = std::map<std::int32_t, std::int32_t>;

  const std::shared_ptr<Sender> sender_;
  base::Clock& clock_;
  std::mutex mu_;  // guards watermarks_; held while a frame is handed to the sender
  std::map<std::string, Watermarks, std::less<>> watermarks_;  // by server name
};

}  // namespace stintra::monitor
