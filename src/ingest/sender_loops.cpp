// The three worker loops of IngestSender.

#include <algorithm>
#include <span>

#include "base/log.h"
#include "ingest/sender.h"

namespace stintra::ingest {

namespace {

constexpr base::Duration kSessionTick = std::chrono::seconds(5);
constexpr base::Duration kSessionWakeGap = std::chrono::milliseconds(200);
constexpr std::int64_t kSnapshotEveryFlushes = 5;
constexpr base::Duration kTelemetryTick = std::chrono::milliseconds(33);
constexpr std::size_t kTelemetryChunk = 128;
constexpr base::Duration kLapTick = std::chrono::milliseconds(500);

}  // namespace

void IngestSender::processSessions(const base::Context& ctx) {
  std::optional<base::Instant> lastSuccess;
  base::Instant nextTick = clock_.Monotonic() + kSessionTick;

  auto flush = [&] {
    std::vector<model::Session> sessions = sessionBuffer_.GetAll();
    if (sessions.empty()) return;
    const bool forceSnapshot = ++sessionSnapshotTick_ % kSnapshotEveryFlushes == 0;
    auto client = sessionClient();
    auto st = client->SendWithDelta(sessions, forceSnapshot);
    if (st) {
      lastSuccess = clock_.Monotonic();
      return;
    }
    reportSendFailure(*client, st.error(),
                      "session stream closed by server:", "session send error:");
    sessionBuffer_.AddMany(std::move(sessions));
    waitConnReady(ctx);
  };

  for (;;) {
    switch (sessionWake_.Wait(ctx, clock_, nextTick)) {
      case base::WaitOutcome::kCanceled:
        return;
      case base::WaitOutcome::kReady:
        if (lastSuccess && clock_.Monotonic() - *lastSuccess < kSessionWakeGap) break;
        flush();
        break;
      case base::WaitOutcome::kTimedOut: {
        const base::Instant now = clock_.Monotonic();
        nextTick += kSessionTick;
        if (nextTick <= now) nextTick = now + kSessionTick;  // missed ticks are dropped
        flush();
        break;
      }
    }
  }
}

void IngestSender::processTelemetries(const base::Context& ctx) {
  base::Ticker ticker = clock_.NewTicker(kTelemetryTick);
  while (ticker.Wait(ctx)) {
    std::vector<model::Telemetry> samples = telemetryBuffer_.GetAll();
    if (samples.empty()) continue;
    for (std::size_t start = 0; start < samples.size(); start += kTelemetryChunk) {
      const std::size_t n = std::min(kTelemetryChunk, samples.size() - start);
      auto client = telemetryClient();
      auto st = client->Send(std::span<const model::Telemetry>(samples).subspan(start, n));
      if (st) continue;
      reportSendFailure(*client, st.error(),
                        "telemetry stream closed by server:", "telemetry send error:");
      telemetryBuffer_.AddMany(std::vector<model::Telemetry>(
          std::make_move_iterator(samples.begin() + static_cast<std::ptrdiff_t>(start)),
          std::make_move_iterator(samples.end())));
      waitConnReady(ctx);
      break;
    }
  }
}

void IngestSender::processLapFrames(const base::Context& ctx) {
  base::Ticker ticker = clock_.NewTicker(kLapTick);
  while (ticker.Wait(ctx)) {
    std::vector<LapFrameRef> frames = lapFrameBuffer_.GetAll();
    if (frames.empty()) continue;
    auto client = lapFrameClient();
    // A batch counts as delivered only once the service has answered its stream cleanly; until
    // then its frames are ours to resend, in front of everything queued since.
    auto st = client->Send(frames);
    if (!st) {
      reportSendFailure(*client, st.error(),
                        "lap_frame stream closed by server:", "lap_frame send error:");
    } else if (st = client->Confirm(); !st) {
      base::log::Printf("lap_frame stream closed by server: {}", st.error());
    }
    if (!st) {
      lapFrameBuffer_.PutBackFront(std::move(frames));
      waitConnReady(ctx);
    }
  }
}

}  // namespace stintra::ingest
