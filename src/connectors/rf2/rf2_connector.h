#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connectors/connector.h"
#include "connectors/rf2/buffers.h"
#include "connectors/lifecycle.h"
#include "model/model.h"

namespace stintra::connectors::rf2 {

struct Options {
  rf2::Mode Mode = 0;  // 0 or 1: simulator client; 2: dedicated server
  base::Duration GlobalPollInterval = std::chrono::seconds(1);
  base::Duration TelemetryPollInterval = std::chrono::milliseconds(20);
  // When none is given, a MappedBufferSource for the process id and mode.
  std::shared_ptr<BufferSource> Source{};
};

// The connector of rFactor 2 and Le Mans Ultimate processes, reading the shared-memory map
// plug-in's buffers: one telemetry record per car every telemetry tick (sent as one batch), one
// session every session tick. A dedicated server builds motion-only telemetry from scoring.
class RF2Connector final : public Connector {
 public:
  // `pid` is the process id text that suffixes the buffer names (tests pass the emulator's
  // name suffix); the source id is "rf2:" followed by it, or "rf2" when it is empty.
  RF2Connector(std::string pid, base::Clock& clock, Options options = {});
  ~RF2Connector() override = default;

  base::Result<TelemetryStream> ListenTelemetry(const base::Context& ctx) override;
  base::Result<SessionStream> ListenSession(const base::Context& ctx) override;

  const std::string& SourceID() const { return source_id_; }

 private:
  // What the slow loop learns from scoring and the fast loop reads.
  struct ScoringCache {
    std::vector<std::int32_t> pit_ids;  // sorted; the vehicles in the pits
    model::SessionPhase phase = model::SessionPhase::kGreen;
    Mode detected_mode = 0;
    std::vector<RF2VehicleScoring> vehicles;
  };
  // Scratch of the telemetry loop, reused from tick to tick.
  struct TelemetryScratch;

  base::Status Start(const base::Context& ctx);
  void CacheScoring(const RF2Scoring& scoring);
  void TelemetryLoop(const base::Context& ctx, const TelemetryStream& out);
  void SessionLoop(const base::Context& ctx, const SessionStream& out);
  // One tick: the records to send, appended to `batch`.
  void GatherTelemetry(TelemetryScratch& scratch, TelemetryBatch& batch);
  void GatherDedicatedTelemetry(TelemetryScratch& scratch, TelemetryBatch& batch);
  void RefreshScoringForTelemetry(TelemetryScratch& scratch);
  std::optional<model::Session> GatherSession(RF2Scoring& scoring);

  const std::string pid_;
  const std::string source_id_;
  Options options_;
  std::shared_ptr<BufferSource> source_;
  base::Clock& clock_;

  mutable std::shared_mutex scoringMu_;
  ScoringCache cache_;  // guarded by scoringMu_

  // Last: destroyed first, so no loop outlives what it uses.
  Lifecycle lifecycle_;
};

}  // namespace stintra::connectors::rf2
