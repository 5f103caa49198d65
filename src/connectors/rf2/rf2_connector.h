#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_throttle.h"
#include "connectors/connector.h"
#include "connectors/lifecycle.h"
#include "connectors/rf2/buffers.h"
#include "connectors/rf2/feed.h"
#include "model/model.h"

namespace stintra::connectors::rf2 {

// The plug-in writes scoring five times a second while a session runs: a buffer that stands
// still this long has probably lost its writer. A simulator paused or between sessions stands
// still too, which is why the report only asks for a process scan: the scan keeps an instance
// whose process still runs.
inline constexpr base::Duration kWriterGoneAfter = std::chrono::seconds(3);

struct Options {
  rf2::Mode Mode = 0;  // 0 or 1: simulator client; 2: dedicated server
  // The process is the rFactor 2 or Le Mans Ultimate game rather than a dedicated server: its
  // buffers may go by their bare names, and a session without a server's name streams under
  // the player's (see SessionServerName).
  bool GameClient = false;
  base::Duration GlobalPollInterval = std::chrono::seconds(1);
  base::Duration TelemetryPollInterval = std::chrono::milliseconds(20);
  // When none is given, a MappedBufferSource for the process id, mode and kind of process.
  std::shared_ptr<BufferSource> Source{};
  // Where the records come from; when none is given, the plug-in's buffers through Source.
  std::shared_ptr<RecordFeed> Feed{};
};

// The connector of rFactor 2 and Le Mans Ultimate processes, reading the shared-memory map
// plug-in's buffers or Le Mans Ultimate's own mapping (see RecordFeed): one telemetry record per
// car every telemetry tick (sent as one batch), one session every session tick. A dedicated server
// builds motion-only telemetry from scoring.
//
// Threads: the telemetry loop and the session loop each run on a task of their own and keep
// their scratch and log throttles to themselves; scoringMu_ guards the scoring cache that the
// session loop (and the telemetry loop, until the mode is known) writes and the telemetry loop
// reads.
class RF2Connector final : public Connector {
 public:
  // `pid` is the process id text that suffixes the buffer names (tests pass the emulator's
  // name suffix); the source id is "rf2:" followed by it, or "rf2" when it is empty.
  RF2Connector(std::string pid, base::Clock& clock, Options options = {});
  ~RF2Connector() override = default;

  base::Result<TelemetryStream> ListenTelemetry(const base::Context& ctx) override;
  base::Result<SessionStream> ListenSession(const base::Context& ctx) override;
  // Reported once the scoring buffer has stood still for kWriterGoneAfter.
  void SetOnSourceGone(std::function<void()> callback) override;
  // The feed's interface while the connector runs.
  std::string Interface() const override;

  const std::string& SourceID() const { return sourceID_; }

 private:
  // What the slow loop learns from scoring and the fast loop reads.
  struct ScoringCache {
    std::vector<std::int32_t> pitIDs;  // sorted; the vehicles in the pits
    model::SessionPhase phase = model::SessionPhase::kGreen;
    Mode detectedMode = 0;
    std::vector<RF2VehicleScoring> vehicles;
  };
  // Scratch of the telemetry loop, reused from tick to tick.
  struct TelemetryScratch;
  // What one session read gave: a session, nothing (a fault, logged), or a copy the plug-in
  // was still writing each time it was read.
  struct SessionRead {
    std::optional<model::Session> session;
    bool torn = false;
  };
  // What the session loop remembers of the plug-in's scoring writes.
  struct WriterWatch {
    std::optional<std::uint32_t> version;
    base::Instant since{};
    bool reported = false;
  };

  std::shared_ptr<BufferSource> DefaultSource() const;
  base::Status Start(const base::Context& ctx);
  void CacheScoring(const RF2Scoring& scoring);
  void TelemetryLoop(const base::Context& ctx, const TelemetryStream& out);
  void SessionLoop(const base::Context& ctx, const SessionStream& out);
  // One tick: the records to send, appended to `batch`.
  void GatherTelemetry(const base::Context& ctx, TelemetryScratch& scratch, TelemetryBatch& batch);
  void GatherDedicatedTelemetry(TelemetryScratch& scratch, TelemetryBatch& batch);
  void RefreshScoringForTelemetry(const base::Context& ctx, TelemetryScratch& scratch);
  SessionRead GatherSession(const base::Context& ctx, RF2Scoring& scoring,
                            base::LogThrottle& decodeLog);
  // Reads a record with `read`; a copy the writer was changing meanwhile is read again a few
  // times, a millisecond or two apart, before the tick gives up on it.
  template <typename Read>
  base::Result<ReadState> ReadSettled(const base::Context& ctx, const Read& read);
  // Reports the simulator gone once its scoring buffer has not moved for kWriterGoneAfter.
  void WatchWriter(WriterWatch& watch);
  // Logs a decode failure of one loop at most once per 30 s, with the count suppressed since.
  void LogDecodeFailure(base::LogThrottle& throttle, const base::Error& err) const;

  const std::string pid_;
  const std::string sourceID_;
  Options options_;
  std::shared_ptr<RecordFeed> feed_;
  base::Clock& clock_;

  mutable std::shared_mutex scoringMu_;
  ScoringCache cache_;  // guarded by scoringMu_

  std::mutex goneMu_;                   // guards onSourceGone_
  std::function<void()> onSourceGone_;  // called without goneMu_ held

  // Last: destroyed first, so no loop outlives what it uses.
  Lifecycle lifecycle_;
};

}  // namespace stintra::connectors::rf2
