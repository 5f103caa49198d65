#include "connectors/rf2/rf2_connector.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "connectors/rf2/records.h"

namespace stintra::connectors::rf2 {

namespace {

using namespace std::chrono_literals;

// A torn copy is read again this many times, this far apart, within its tick: the plug-in's
// writes take microseconds, so a second look nearly always finds the buffer settled.
constexpr int kTornRetries = 3;
constexpr base::Duration kTornRetryGap = 2ms;
// A session tick that still met a torn scoring copy tries again this fraction of a tick later,
// so the session read never stays in step with a writer whose cycle is a multiple of the tick.
constexpr int kTornTickDivisor = 4;

}  // namespace

struct RF2Connector::TelemetryScratch {
  RF2Telemetry telemetry;
  std::unique_ptr<RF2Scoring> scoring;  // for the telemetry loop's own scoring refresh
  std::vector<std::int32_t> pitIDs;
  std::vector<RF2VehicleScoring> vehicles;
  base::LogThrottle decodeLog;
};

RF2Connector::RF2Connector(std::string pid, base::Clock& clock, Options options)
    : pid_(std::move(pid)),
      sourceID_(SourceIDFor(pid_)),
      options_(std::move(options)),
      feed_(options_.Feed ? options_.Feed : std::make_shared<PluginFeed>(DefaultSource())),
      clock_(clock),
      lifecycle_([this](const base::Context& ctx) { return Start(ctx); },
                 [this] { feed_->Close(); }) {}

std::shared_ptr<BufferSource> RF2Connector::DefaultSource() const {
  if (options_.Source) return options_.Source;
  return std::make_shared<MappedBufferSource>(
      pid_, options_.Mode,
      options_.GameClient ? BufferNaming::kSuffixedThenBare : BufferNaming::kSuffixed);
}

std::string RF2Connector::Interface() const {
  return std::string(feed_->Interface());
}

base::Status RF2Connector::Start(const base::Context& ctx) {
  if (auto opened = feed_->Open(ctx); !opened) {
    // Nothing stays mapped while the connector is not running.
    feed_->Close();
    std::string message = "failed to run rf2 connector: " + opened.error().Message();
    return base::Fail(base::Error::WrapMessage(std::move(message), std::move(opened.error())));
  }
  return {};
}

base::Result<TelemetryStream> RF2Connector::ListenTelemetry(const base::Context& ctx) {
  auto out = std::make_shared<base::Channel<TelemetryBatch>>(0);
  auto started = lifecycle_.Go(
      ctx, [this, out](const base::Context& loopCtx) { TelemetryLoop(loopCtx, out); });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

base::Result<SessionStream> RF2Connector::ListenSession(const base::Context& ctx) {
  auto out = std::make_shared<base::Channel<model::Session>>(0);
  auto started =
      lifecycle_.Go(ctx, [this, out](const base::Context& loopCtx) { SessionLoop(loopCtx, out); });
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
        GatherTelemetry(ctx, *scratch, batch);
      }
    } catch (const std::exception& e) {
      base::log::Printf("failed to gather rf2 telemetry: {}", e.what());
    }
    // The records completed before a fault are still handed over.
    if (!batch.empty() && !out->Send(ctx, std::move(batch))) return;
  }
}

void RF2Connector::SessionLoop(const base::Context& ctx, const SessionStream& out) {
  const base::Duration interval = options_.GlobalPollInterval;
  base::Ticker ticker = clock_.NewTicker(interval);
  const auto scoring = std::make_unique<RF2Scoring>();
  base::LogThrottle decodeLog;
  WriterWatch watch;
  while (ticker.Wait(ctx)) {
    WatchWriter(watch);
    SessionRead read;
    try {
      read = GatherSession(ctx, *scoring, decodeLog);
    } catch (const std::exception& e) {
      base::log::Printf("failed to gather rf2 session: {}", e.what());
      read = {};
    }
    if (read.torn) {
      ticker.Reset(interval / kTornTickDivisor);  // short ticks until a copy is whole
      continue;
    }
    if (ticker.Period() != interval) ticker.Reset(interval);
    if (read.session && !out->Send(ctx, std::move(*read.session))) return;
  }
}

void RF2Connector::SetOnSourceGone(std::function<void()> callback) {
  std::lock_guard lock(goneMu_);
  onSourceGone_ = std::move(callback);
}

void RF2Connector::WatchWriter(WriterWatch& watch) {
  const std::uint32_t version = feed_->ScoringVersion();
  const base::Instant now = clock_.Monotonic();
  if (watch.version != version) {
    watch = {.version = version, .since = now, .reported = false};
    return;
  }
  if (watch.reported || now - watch.since < kWriterGoneAfter) return;
  watch.reported = true;
  base::log::Printf("rf2 scoring unchanged for {} source={}; the simulator may have gone",
                    base::FormatDuration(now - watch.since), sourceID_);
  std::function<void()> gone;
  {
    std::lock_guard lock(goneMu_);
    gone = onSourceGone_;
  }
  if (gone) gone();
}

template <typename Read>
base::Result<ReadState> RF2Connector::ReadSettled(const base::Context& ctx, const Read& read) {
  base::Result<ReadState> got = read();
  for (int i = 0; i < kTornRetries && got && *got == ReadState::kTorn; ++i) {
    if (!clock_.Sleep(ctx, kTornRetryGap)) break;
    got = read();
  }
  return got;
}

void RF2Connector::LogDecodeFailure(base::LogThrottle& throttle, const base::Error& err) const {
  const auto decision = throttle.Observe(clock_.Monotonic());
  if (decision.log) base::log::Printf("{}{}", err.Message(), decision.SuppressedNote());
}

void RF2Connector::CacheScoring(const RF2Scoring& scoring) {
  const RF2ScoringInfo& info = scoring.ScoringInfo;
  const auto n = static_cast<std::size_t>(
      std::clamp<std::int32_t>(info.NumVehicles, 0, static_cast<std::int32_t>(kMaxVehicles)));
  std::unique_lock lock(scoringMu_);
  cache_.pitIDs.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (scoring.Vehicles[i].InPits != 0) cache_.pitIDs.push_back(scoring.Vehicles[i].ID);
  }
  std::sort(cache_.pitIDs.begin(), cache_.pitIDs.end());
  cache_.vehicles.assign(scoring.Vehicles.begin(),
                         scoring.Vehicles.begin() + static_cast<std::ptrdiff_t>(n));
  cache_.phase = PhaseFromScoring(info);
  cache_.detectedMode = DetectedModeFromScoring(info);
}

void RF2Connector::RefreshScoringForTelemetry(const base::Context& ctx, TelemetryScratch& scratch) {
  if (!scratch.scoring) scratch.scoring = std::make_unique<RF2Scoring>();
  auto read = ReadSettled(ctx, [&] { return feed_->ReadScoring(*scratch.scoring); });
  if (!read) {
    LogDecodeFailure(scratch.decodeLog, read.error());
    return;
  }
  if (*read == ReadState::kRead) CacheScoring(*scratch.scoring);
}

void RF2Connector::GatherTelemetry(const base::Context& ctx, TelemetryScratch& scratch,
                                   TelemetryBatch& batch) {
  auto read = ReadSettled(ctx, [&] { return feed_->ReadTelemetry(scratch.telemetry); });
  if (!read) {
    LogDecodeFailure(scratch.decodeLog, read.error());
    return;
  }
  // Absent, or still being written: the next tick will do.
  if (*read != ReadState::kRead) return;

  bool refresh = false;
  {
    std::shared_lock lock(scoringMu_);
    refresh = cache_.detectedMode == 0;
  }
  if (refresh) RefreshScoringForTelemetry(ctx, scratch);

  TickInfo tick;
  {
    std::shared_lock lock(scoringMu_);
    tick.phase = cache_.phase;
    tick.detected_mode = cache_.detectedMode;
    scratch.pitIDs.assign(cache_.pitIDs.begin(), cache_.pitIDs.end());
  }
  tick.pit_ids = scratch.pitIDs;
  tick.source_id = sourceID_;
  tick.time = clock_.Now();
  AppendTelemetry(scratch.telemetry, tick, batch);
}

void RF2Connector::GatherDedicatedTelemetry(TelemetryScratch& scratch, TelemetryBatch& batch) {
  TickInfo tick;
  {
    std::shared_lock lock(scoringMu_);
    if (cache_.vehicles.empty()) return;
    scratch.vehicles.assign(cache_.vehicles.begin(), cache_.vehicles.end());
    scratch.pitIDs.assign(cache_.pitIDs.begin(), cache_.pitIDs.end());
    tick.phase = cache_.phase;
  }
  tick.pit_ids = scratch.pitIDs;
  tick.source_id = sourceID_;
  tick.time = clock_.Now();
  batch.reserve(scratch.vehicles.size());
  for (const RF2VehicleScoring& s : scratch.vehicles) {
    ToDedicatedTelemetry(s, tick, batch.emplace_back());
  }
}

RF2Connector::SessionRead RF2Connector::GatherSession(const base::Context& ctx, RF2Scoring& scoring,
                                                      base::LogThrottle& decodeLog) {
  auto read = ReadSettled(ctx, [&] { return feed_->ReadScoring(scoring); });
  if (!read) {
    LogDecodeFailure(decodeLog, read.error());
    return {};
  }
  if (*read == ReadState::kAbsent) return {};
  if (*read == ReadState::kTorn) return {.session = std::nullopt, .torn = !ctx.Done()};

  RF2Extended extended;
  auto extendedRead = feed_->ReadExtended(extended);
  if (!extendedRead) {
    LogDecodeFailure(decodeLog, extendedRead.error());
    return {};
  }
  if (*extendedRead != ReadState::kRead) return {};

  CacheScoring(scoring);

  RF2Weather weather;
  const RF2Weather* weatherRead = feed_->ReadWeather(weather) ? &weather : nullptr;
  return {.session = BuildSession(scoring, extended, weatherRead, clock_.Now(), sourceID_,
                                  options_.GameClient)};
}

}  // namespace stintra::connectors::rf2
