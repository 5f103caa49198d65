#include "connectors/rf2/rf2_connector.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "connectors/rf2/records.h"

namespace stintra::connectors::rf2 {

struct RF2Connector::TelemetryScratch {
  RF2Telemetry telemetry;
  std::unique_ptr<RF2Scoring> scoring;  // for the telemetry loop's own scoring refresh
  std::vector<std::int32_t> pit_ids;
  std::vector<RF2VehicleScoring> vehicles;
};

RF2Connector::RF2Connector(std::string pid, base::Clock& clock, Options options)
    : pid_(std::move(pid)),
      source_id_(SourceIDFor(pid_)),
      options_(std::move(options)),
      source_(options_.Source ? options_.Source
                              : std::make_shared<MappedBufferSource>(pid_, options_.Mode)),
      clock_(clock),
      lifecycle_([this](const base::Context& ctx) { return Start(ctx); },
                 [this] { (void)source_->Close(); }) {}

base::Status RF2Connector::Start(const base::Context& ctx) {
  if (auto opened = source_->Open(ctx); !opened) {
    // Nothing stays mapped while the connector is not running.
    (void)source_->Close();
    std::string message = "failed to run rf2 connector: " + opened.error().Message();
    return base::Fail(base::Error::WrapMessage(std::move(message), std::move(opened.error())));
  }
  return {};
}

base::Result<TelemetryStream> RF2Connector::ListenTelemetry(const base::Context& ctx) {
  auto out = std::make_shared<base::Channel<TelemetryBatch>>(0);
  auto started = lifecycle_.Go(
      ctx, [this, out](const base::Context& loop_ctx) { TelemetryLoop(loop_ctx, out); });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

base::Result<SessionStream> RF2Connector::ListenSession(const base::Context& ctx) {
  auto out = std::make_shared<base::Channel<model::Session>>(0);
  auto started = lifecycle_.Go(
      ctx, [this, out](const base::Context& loop_ctx) { SessionLoop(loop_ctx, out); });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

void RF2Connector::TelemetryLoop(const base::Context& ctx, const TelemetryStream& out) {
  base::Ticker ticker = clock_.NewTicker(options_.TelemetryPollInterval);
  const auto scratch = std::make_unique<TelemetryScratch>();
  while (ticker.Wait(ctx)) {
    TelemetryBatch batch;
    try {
      if (options_.Mode == kModeDedicated) {
        GatherDedicatedTelemetry(*scratch, batch);
      } else {
        GatherTelemetry(*scratch, batch);
      }
    } catch (const std::exception& e) {
      base::log::Printf("failed to gather rf2 telemetry: {}", e.what());
    }
    // The records completed before a fault are still handed over.
    if (!batch.empty() && !out->Send(ctx, std::move(batch))) return;
  }
}

void RF2Connector::SessionLoop(const base::Context& ctx, const SessionStream& out) {
  base::Ticker ticker = clock_.NewTicker(options_.GlobalPollInterval);
  const auto scoring = std::make_unique<RF2Scoring>();
  while (ticker.Wait(ctx)) {
    std::optional<model::Session> session;
    try {
      session = GatherSession(*scoring);
    } catch (const std::exception& e) {
      base::log::Printf("failed to gather rf2 session: {}", e.what());
      session.reset();
    }
    if (session && !out->Send(ctx, std::move(*session))) return;
  }
}

void RF2Connector::CacheScoring(const RF2Scoring& scoring) {
  const RF2ScoringInfo& info = scoring.ScoringInfo;
  const auto n = static_cast<std::size_t>(
      std::clamp<std::int32_t>(info.NumVehicles, 0, static_cast<std::int32_t>(kMaxVehicles)));
  std::unique_lock lock(scoringMu_);
  cache_.pit_ids.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (scoring.Vehicles[i].InPits != 0) cache_.pit_ids.push_back(scoring.Vehicles[i].ID);
  }
  std::sort(cache_.pit_ids.begin(), cache_.pit_ids.end());
  cache_.vehicles.assign(scoring.Vehicles.begin(),
                         scoring.Vehicles.begin() + static_cast<std::ptrdiff_t>(n));
  cache_.phase = PhaseFromScoring(info);
  cache_.detected_mode = DetectedModeFromScoring(info);
}

void RF2Connector::RefreshScoringForTelemetry(TelemetryScratch& scratch) {
  const auto view = source_->Bytes(kScoringBuffer);
  if (view.empty()) return;
  if (!scratch.scoring) scratch.scoring = std::make_unique<RF2Scoring>();
  auto read = ReadRF2Scoring(view, *scratch.scoring);
  if (!read) {
    base::log::Printf("{}", read.error().Message());
    return;
  }
  if (*read) CacheScoring(*scratch.scoring);
}

void RF2Connector::GatherTelemetry(TelemetryScratch& scratch, TelemetryBatch& batch) {
  const auto view = source_->Bytes(kTelemetryBuffer);
  if (view.empty()) return;
  auto read = ReadRF2TelemetrySnapshot(view, scratch.telemetry);
  if (!read) {
    base::log::Printf("{}", read.error().Message());
    return;
  }
  if (!*read) return;  // the plug-in was writing; the next tick will do

  bool refresh = false;
  {
    std::shared_lock lock(scoringMu_);
    refresh = cache_.detected_mode == 0;
  }
  if (refresh) RefreshScoringForTelemetry(scratch);

  TickInfo tick;
  {
    std::shared_lock lock(scoringMu_);
    tick.phase = cache_.phase;
    tick.detected_mode = cache_.detected_mode;
    scratch.pit_ids.assign(cache_.pit_ids.begin(), cache_.pit_ids.end());
  }
  tick.pit_ids = scratch.pit_ids;
  tick.source_id = source_id_;
  tick.time = clock_.Now();
  AppendTelemetry(scratch.telemetry, tick, batch);
}

void RF2Connector::GatherDedicatedTelemetry(TelemetryScratch& scratch, TelemetryBatch& batch) {
  TickInfo tick;
  {
    std::shared_lock lock(scoringMu_);
    if (cache_.vehicles.empty()) return;
    scratch.vehicles.assign(cache_.vehicles.begin(), cache_.vehicles.end());
    scratch.pit_ids.assign(cache_.pit_ids.begin(), cache_.pit_ids.end());
    tick.phase = cache_.phase;
  }
  tick.pit_ids = scratch.pit_ids;
  tick.source_id = source_id_;
  tick.time = clock_.Now();
  batch.reserve(scratch.vehicles.size());
  for (const RF2VehicleScoring& s : scratch.vehicles) {
    ToDedicatedTelemetry(s, tick, batch.emplace_back());
  }
}

std::optional<model::Session> RF2Connector::GatherSession(RF2Scoring& scoring) {
  const auto scoring_view = source_->Bytes(kScoringBuffer);
  if (scoring_view.empty()) return std::nullopt;
  auto read = ReadRF2Scoring(scoring_view, scoring);
  if (!read) {
    base::log::Printf("{}", read.error().Message());
    return std::nullopt;
  }
  if (!*read) return std::nullopt;  // written meanwhile: the next tick will do

  const auto extended_view = source_->Bytes(kExtendedBuffer);
  if (extended_view.empty()) return std::nullopt;
  RF2Extended extended;
  if (auto decoded = ReadRF2Extended(extended_view, extended); !decoded) {
    base::log::Printf("{}", decoded.error().Message());
    return std::nullopt;
  }

  CacheScoring(scoring);

  RF2Weather weather;
  const RF2Weather* weather_read = nullptr;
  if (const auto view = source_->Bytes(kWeatherBuffer); !view.empty()) {
    if (ReadRF2Weather(view, weather)) weather_read = &weather;
  }
  return BuildSession(scoring, extended, weather_read, clock_.Now(), source_id_);
}

}  // namespace stintra::connectors::rf2
