// The three worker loops of IngestSender and the step they share.

#include <algorithm>
#include <span>

#include "base/log.h"
#include "ingest/sender.h"
#include "syscalls/current_process.h"

namespace stintra::ingest {

namespace {

constexpr base::Duration kSessionTick = std::chrono::seconds(5);
constexpr base::Duration kSessionWakeGap = std::chrono::milliseconds(200);
constexpr std::int64_t kSnapshotEveryFlushes = 5;
constexpr base::Duration kTelemetryTick = std::chrono::milliseconds(33);
constexpr std::size_t kTelemetryChunk = 128;
// What a tick of the largest field takes (128 cars at 50 Hz over 33 ms: about 210 samples),
// with room for a late tick; more than this is a backlog.
constexpr std::size_t kKeptSampleCapacity = 512;
// After a backlog: the session loop flushes at least every 5 s, so by then every queue is back
// to its usual size and the allocator can be asked once more to return what they freed.
constexpr base::Duration kOtherQueuesDrained = std::chrono::seconds(10);
constexpr base::Duration kLapTick = std::chrono::milliseconds(500);
// A lap batch stays well under what a service takes in one message (4 MiB), whatever the
// backlog (kLapBatchMaxLaps of a few hundred bytes each).
constexpr std::size_t kLapBatchMaxBytes = std::size_t{512} << 10;
constexpr base::Duration kLapRetryFirst = std::chrono::seconds(1);
constexpr base::Duration kLapRetryMax = std::chrono::seconds(10);

constexpr StreamTexts kSessionTexts{"session stream closed by server:", "session send error:"};
constexpr StreamTexts kTelemetryTexts{"telemetry stream closed by server:",
                                      "telemetry send error:"};
constexpr StreamTexts kLapTexts{"lap_frame stream closed by server:", "lap_frame send error:"};

}  // namespace

template <typename Client, typename Send, typename PutBack>
bool IngestSender::deliver(const base::Context& ctx, std::shared_ptr<Client> Streams::*client,
                           const StreamTexts& texts, const Send& send, const PutBack& putBack) {
  std::shared_ptr<Client> target;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(clientsMu_);
    target = streams_.*client;
    generation = streams_.generation;
  }
  auto sent = send(*target);
  if (sent) return true;
  reportSendFailure(*target, sent.error(), texts);
  putBack();
  waitConnReady(ctx, generation);
  return false;
}

void IngestSender::processSessions(const base::Context& ctx) {
  std::optional<base::Instant> lastSuccess;
  base::Instant nextTick = clock_.Monotonic() + kSessionTick;
  for (;;) {
    switch (sessionWake_.Wait(ctx, clock_, nextTick)) {
      case base::WaitOutcome::kCanceled:
        return;
      case base::WaitOutcome::kReady:
        if (lastSuccess && clock_.Monotonic() - *lastSuccess < kSessionWakeGap) break;
        flushSessions(ctx, lastSuccess);
        break;
      case base::WaitOutcome::kTimedOut: {
        const base::Instant now = clock_.Monotonic();
        nextTick += kSessionTick;
        if (nextTick <= now) nextTick = now + kSessionTick;  // missed ticks are dropped
        flushSessions(ctx, lastSuccess);
        break;
      }
    }
  }
}

void IngestSender::flushSessions(const base::Context& ctx,
                                 std::optional<base::Instant>& lastSuccess) {
  std::vector<model::Session> sessions = sessionBuffer_.GetAll();
  if (sessions.empty()) return;
  const bool forceSnapshot = ++sessionSnapshotTick_ % kSnapshotEveryFlushes == 0;
  const bool sent = deliver<SessionClient>(
      ctx, &Streams::session, kSessionTexts,
      [&](SessionClient& c) { return c.SendWithDelta(sessions, forceSnapshot); },
      [&] { sessionBuffer_.AddMany(std::move(sessions)); });
  if (sent) lastSuccess = clock_.Monotonic();
}

void IngestSender::processTelemetries(const base::Context& ctx) {
  base::Ticker ticker = clock_.NewTicker(kTelemetryTick);
  // Traded with the buffer every tick, so a steady stream allocates nothing here.
  std::vector<model::SharedTelemetry> samples;
  // A flag and a time rather than an optional: GCC 12 reports the optional's time as maybe
  // uninitialised at -O3.
  bool trimAgain = false;
  base::Instant trimAgainAt{};
  while (ticker.Wait(ctx)) {
    telemetryBuffer_.TakeAll(samples);
    for (std::size_t start = 0; start < samples.size(); start += kTelemetryChunk) {
      const std::size_t n = std::min(kTelemetryChunk, samples.size() - start);
      const bool sent = deliver<TelemetryClient>(
          ctx, &Streams::telemetry, kTelemetryTexts,
          [&](TelemetryClient& c) {
            return c.Send(std::span<const model::SharedTelemetry>(samples).subspan(start, n));
          },
          [&] { telemetryBuffer_.MoveInMany(std::span(samples).subspan(start)); });
      if (!sent) break;
    }
    if (releaseBacklogStorage(samples)) {
      trimAgain = true;
      trimAgainAt = clock_.Monotonic() + kOtherQueuesDrained;
    } else if (trimAgain && clock_.Monotonic() >= trimAgainAt) {
      // What the session and lap loops queued meanwhile has gone out by now.
      trimAgain = false;
      syscalls::ReleaseFreeHeapMemory();
    }
  }
}

bool IngestSender::releaseBacklogStorage(std::vector<model::SharedTelemetry>& samples) {
  // After an outage the vectors traded with the buffer have grown to hold the whole backlog;
  // once a tick takes an ordinary amount again, the large one is let go and the allocator asked
  // to return the pages the backlog took.
  if (samples.capacity() <= kKeptSampleCapacity || samples.size() * 2 > kKeptSampleCapacity) {
    return false;
  }
  std::vector<model::SharedTelemetry>().swap(samples);
  syscalls::ReleaseFreeHeapMemory();
  return true;
}

void IngestSender::processLapFrames(const base::Context& ctx) {
  base::Ticker ticker = clock_.NewTicker(kLapTick);
  base::Duration pause{0};
  base::Instant nextTry = clock_.Monotonic();
  while (ticker.Wait(ctx)) {
    if (clock_.Monotonic() >= nextTry) {
      if (sendLapBatch(ctx) == LapBatch::kUnconfirmed) {
        // Each batch has a stream of its own, so a refusal or a missing answer leaves the
        // connection be; the batch is tried again after a pause that grows to kLapRetryMax.
        pause = std::min(pause == base::Duration{0} ? kLapRetryFirst : pause * 2, kLapRetryMax);
        nextTry = clock_.Monotonic() + pause;
      } else {
        pause = base::Duration{0};
      }
    }
    // A retired sender stops once it holds no lap; only this loop takes laps from the buffer.
    if (retired_ && (QueuedLapFrames() == 0 || retiredTooLong())) {
      cancelRun();
      return;
    }
  }
}

std::vector<SpooledLap> IngestSender::takeLapBatch() {
  // Counted in flight before they leave the buffer, so that no moment counts them nowhere.
  lapsInFlight_ = lapFrameBuffer_.Len();
  std::vector<SpooledLap> laps = lapFrameBuffer_.GetAll();
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (; count < laps.size() && count < refusals_.Limit(); ++count) {
    const std::size_t size = laps[count].frame ? laps[count].frame->ByteSizeLong() : 0;
    if (count > 0 && bytes + size > kLapBatchMaxBytes) break;
    bytes += size;
  }
  if (count < laps.size()) {
    std::vector<SpooledLap> rest(
        std::make_move_iterator(laps.begin() + static_cast<std::ptrdiff_t>(count)),
        std::make_move_iterator(laps.end()));
    laps.resize(count);
    lapFrameBuffer_.PutBackFront(std::move(rest));
  }
  lapsInFlight_ = laps.size();
  return laps;
}

IngestSender::LapBatch IngestSender::sendLapBatch(const base::Context& ctx) {
  std::vector<SpooledLap> laps = takeLapBatch();
  if (laps.empty()) return LapBatch::kNone;
  std::vector<LapFrameRef> frames;
  frames.reserve(laps.size());
  for (const auto& lap : laps)
    frames.push_back(lap.frame);
  const auto putBack = [&] {
    lapFrameBuffer_.PutBackFront(std::move(laps));
    lapsInFlight_ = 0;
  };
  std::shared_ptr<LapFrameClient> client;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(clientsMu_);
    client = streams_.lapFrames;
    generation = streams_.generation;
  }
  // Not sent at all: the connection is gone, and the loops make it again together.
  if (auto sent = client->Send(frames); !sent) {
    reportSendFailure(*client, sent.error(), kLapTexts);
    putBack();
    waitConnReady(ctx, generation);
    return LapBatch::kNone;
  }
  // A batch counts as delivered only once the service has answered its stream cleanly; until
  // then its frames are ours to resend, in front of everything queued since.
  if (auto answer = client->Confirm(); !answer) {
    base::log::Printf("{} {}", kLapTexts.closedByServer, answer.error().Message());
    const auto verdict = refusals_.Failed(laps.size(), laps.front().frame.get(), answer.error());
    if (verdict == LapRefusals::Verdict::kSetAside) {
      setAside(laps.front(), answer.error());
      lapsInFlight_ = 0;
      return LapBatch::kSetAside;
    }
    putBack();
    return verdict == LapRefusals::Verdict::kSplit ? LapBatch::kSplit : LapBatch::kUnconfirmed;
  }
  refusals_.Confirmed();
  LapSpools::Acknowledge(laps);
  lapsInFlight_ = 0;
  return LapBatch::kConfirmed;
}

void IngestSender::setAside(const SpooledLap& lap, const base::Error& refusal) {
  lapsSetAside_.fetch_add(1);
  std::vector<base::log::Attr> attrs{{"spool_id", lap.id},
                                     {"driver_id", lap.frame ? lap.frame->driver_id() : 0},
                                     {"lap_number", lap.frame ? lap.frame->lap_number() : 0},
                                     {"error", refusal.Message()}};
  if (auto moved = LapSpools::SetAside(lap); !moved) {
    attrs.push_back({"spool_error", moved.error().Message()});
  }
  base::log::Warn("lap set aside: the service refused it every time it went alone",
                  std::move(attrs));
}

}  // namespace stintra::ingest
