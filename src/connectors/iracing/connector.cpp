#include "connectors/iracing/connector.h"

#include <exception>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "connectors/iracing/records.h"

namespace stintra::connectors::iracing {

IRacingConnector::IRacingConnector(base::Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)), shm_(options_.MappingName) {}

IRacingConnector::~IRacingConnector() {
  {
    std::lock_guard lock(lifeMu_);
    for (const base::CancelFunc& cancel : cancels_)
      cancel();
  }
  tasks_.Wait();
}

base::Result<base::Context> IRacingConnector::Start(const base::Context& ctx) {
  std::lock_guard lock(lifeMu_);
  if (!initialized_) {
    if (auto opened = shm_.Open(); !opened) {
      return base::Fail(base::Error::WrapMessage(
          fmt::format("iracing: open shared memory: {}", opened.error()), opened.error()));
    }
    auto [watch, cancel] = base::WithCancel(ctx);
    try {
      tasks_.Go("iracing watcher", [this, watchCtx = std::move(watch)] {
        watchCtx.Wait();
        Stop();
      });
    } catch (const std::system_error& e) {
      shm_.Close();
      return base::Fail(base::Errorf("iracing: start watcher: {}", e.what()));
    }
    cancels_.push_back(std::move(cancel));
    initialized_ = true;
  }
  ++loops_;
  auto [loop, cancel] = base::WithCancel(ctx);
  cancels_.push_back(std::move(cancel));
  return std::move(loop);
}

void IRacingConnector::Stop() {
  std::unique_lock lock(lifeMu_);
  loopsDone_.wait(lock, [&] { return loops_ == 0; });
  shm_.Close();
  initialized_ = false;
}

void IRacingConnector::LoopDone() {
  std::lock_guard lock(lifeMu_);
  --loops_;
  loopsDone_.notify_all();
}

base::Status IRacingConnector::Go(std::function<void()> loop) {
  try {
    tasks_.Go("iracing loop", [this, loop = std::move(loop)] {
      loop();
      LoopDone();
    });
    return {};
  } catch (const std::system_error& e) {
    LoopDone();
    return base::Fail(base::Errorf("iracing: start loop: {}", e.what()));
  }
}

base::Result<TelemetryStream> IRacingConnector::ListenTelemetry(const base::Context& ctx) {
  auto loop = Start(ctx);
  if (!loop) return base::Fail(std::move(loop.error()));
  auto out = std::make_shared<base::Channel<TelemetryBatch>>(0);
  auto started = Go([this, loop = std::move(*loop), out] {
    Poll(loop, options_.TelemetryPollInterval, *out, "telemetry",
         [this](std::vector<std::byte>& scratch) { return GatherTelemetry(scratch); });
  });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

base::Result<SessionStream> IRacingConnector::ListenSession(const base::Context& ctx) {
  auto loop = Start(ctx);
  if (!loop) return base::Fail(std::move(loop.error()));
  auto out = std::make_shared<base::Channel<model::Session>>(0);
  auto started = Go([this, loop = std::move(*loop), out] {
    Poll(loop, options_.SessionPollInterval, *out, "session",
         [this](std::vector<std::byte>& scratch) { return GatherSession(scratch); });
  });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

template <typename T, typename Gather>
void IRacingConnector::Poll(const base::Context& ctx, base::Duration interval,
                            base::Channel<T>& out, const char* kind, Gather gather) {
  base::Ticker ticker = clock_.NewTicker(interval);
  std::vector<std::byte> scratch;  // this loop's tick buffer, reused from tick to tick
  while (ticker.Wait(ctx)) {
    std::optional<T> record;
    try {
      record = gather(scratch);
    } catch (const std::exception& e) {
      base::log::Printf("iracing: {} panic: {}", kind, e.what());
    }
    if (record && !out.Send(ctx, std::move(*record))) return;
  }
}

std::optional<TelemetryBatch> IRacingConnector::GatherTelemetry(std::vector<std::byte>& scratch) {
  const auto snapshot = reader_.TakeSnapshot(shm_.Bytes(), scratch);
  if (!snapshot) return std::nullopt;
  const auto info = reader_.CurrentSessionInfo(shm_.Bytes(), snapshot->Header);
  TelemetryBatch batch;
  batch.push_back(TelemetryRecord(*snapshot, info.get(), clock_.Now()));
  return batch;
}

std::optional<model::Session> IRacingConnector::GatherSession(std::vector<std::byte>& scratch) {
  const auto snapshot = reader_.TakeSnapshot(shm_.Bytes(), scratch);
  if (!snapshot) return std::nullopt;
  const auto info = reader_.CurrentSessionInfo(shm_.Bytes(), snapshot->Header);
  return SessionRecord(*snapshot, info.get(), clock_.Now());
}

}  // namespace stintra::connectors::iracing
