// The connection lifecycle of IngestSender: initial connection, stream set-up, reconnection.

#include <algorithm>

#include "base/log.h"
#include "base/log_throttle.h"
#include "ingest/endpoint_probe.h"
#include "ingest/http_client.h"
#include "ingest/sender.h"
#include "utils/retry.h"

namespace stintra::ingest {

namespace {

constexpr base::Duration kProbeLimit = std::chrono::seconds(2);
constexpr base::Duration kInitialDelay = std::chrono::seconds(1);
constexpr base::Duration kMaxDelay = std::chrono::seconds(10);
// Streams that fail again this soon after a reconnection point at a service that accepts
// connections but ends every call (a revoked key, say): the next reconnection waits first.
constexpr base::Duration kStableAfter = std::chrono::seconds(10);

base::Error ContextErr(const base::Context& ctx) {
  return ctx.Err().value_or(base::Error::Of(base::kErrCanceled));
}

}  // namespace

base::Status IngestSender::Run(const base::Context& ctx) {
  base::Context runCtx = ctx;
  {
    std::lock_guard lock(runMu_);
    if (closing_) return base::Fail("ingest sender: closed");
    if (running_) return base::Fail("ingest sender: already running");
    running_ = true;
    auto [child, cancel] = base::WithCancel(ctx);
    runCtx = child;
    runCancel_ = cancel;
    runDone_ = child;
  }
  // Retired before it ran, with nothing to deliver: nothing to connect for.
  if (retired_ && QueuedLapFrames() == 0) cancelRun();
  if (!waitInitialConnection(runCtx)) {
    cancelRun();  // a Run that gave up has stopped
    return {};
  }
  {
    std::lock_guard lock(runMu_);
    if (closing_) return {};
    loopsStarted_ = true;
  }
  base::log::Printf("connected");
  tasks_.Go("session stream", [this, runCtx] { processSessions(runCtx); });
  tasks_.Go("telemetry stream", [this, runCtx] { processTelemetries(runCtx); });
  tasks_.Go("lap stream", [this, runCtx] { processLapFrames(runCtx); });
  return {};
}

bool IngestSender::waitInitialConnection(const base::Context& ctx) {
  base::LogThrottle throttle;
  base::Duration delay = kInitialDelay;
  for (;;) {
    auto st = connect(ctx);
    if (st) return true;
    if (ctx.Done() || retiredTooLong()) return false;
    const auto decision = throttle.Observe(clock_.Monotonic());
    if (decision.log) {
      base::log::Printf("ingest connect failed; retrying in {}: {}{}", base::FormatDuration(delay),
                        st.error(), decision.SuppressedNote());
    }
    if (!clock_.Sleep(ctx, delay)) return false;
    delay = std::min(delay * 2, kMaxDelay);
  }
}

base::Status IngestSender::connect(const base::Context& ctx) {
  {
    std::lock_guard lock(httpMu_);
    if (!httpClient_) {
      auto http = NewConnectHTTPClient(config_.insecure, config_.tlsPins, config_.caFile);
      if (!http) return base::Fail(std::move(http.error()));
      httpClient_ = *http;
    }
  }
  if (auto st = ProbeEndpoint(ctx, endpoint_, kProbeLimit); !st) return st;
  if (!config_.insecure) {
    // The handshake, with the pin check, decides here rather than at the first send.
    std::shared_ptr<connect::Client> http;
    {
      std::lock_guard lock(httpMu_);
      http = httpClient_;
    }
    if (auto st = http->Dial(ctx, BaseURL(false, endpoint_), kProbeLimit); !st) return st;
  }
  if (auto st = initClients(ctx); !st) {
    base::log::Printf("failed to init clients: {}", st.error());
    return st;
  }
  return {};
}

base::Status IngestSender::initClients(const base::Context& ctx) {
  base::log::Printf("init clients");
  sessionSnapshotTick_ = 0;
  if (auto t = streams().telemetry) t->ResetState();

  if (!nameReady_.Fired()) {
    if (ctx.Done()) return base::Fail(ContextErr(ctx));
    base::log::Printf("waiting for server name before opening ingest streams");
    if (!nameReady_.Wait(ctx)) return base::Fail(ContextErr(ctx));
  }

  std::string serverName;
  std::string connector;
  {
    std::lock_guard lock(serverNameMu_);
    serverName = serverName_;
    connector = connector_;
  }
  StreamContext sctx;
  sctx.metadata.emplace_back("x-server-name", serverName);
  sctx.metadata.emplace_back("x-protocol-version", "1");
  if (!connector.empty()) sctx.metadata.emplace_back("x-connector", connector);
  if (!config_.monitorVersion.empty()) {
    sctx.metadata.emplace_back("x-monitor-version", config_.monitorVersion);
  }
  if (!config_.clientCaps.empty()) sctx.metadata.emplace_back("x-client-caps", config_.clientCaps);
  if (!config_.sourceID.empty()) sctx.metadata.emplace_back("x-source-id", config_.sourceID);
  auto [streamCtx, cancel] = base::WithCancel(ctx);
  sctx.ctx = streamCtx;

  const std::string baseURL = BaseURL(config_.insecure, endpoint_);
  cancelActiveStreams();

  std::shared_ptr<connect::Client> http;
  {
    std::lock_guard lock(httpMu_);
    http = httpClient_;
  }
  auto session = std::make_shared<SessionClient>(http, baseURL, apiKey_);
  if (auto st = session->Connect(sctx); !st) {
    cancel();
    return st;
  }
  auto telemetry = std::make_shared<TelemetryClient>(http, baseURL, apiKey_);
  telemetry->SetRateThresholds(rateThresholds_);
  if (auto st = telemetry->Connect(sctx); !st) {
    cancel();
    return st;
  }
  auto lapFrames =
      std::make_shared<LapFrameClient>(http, baseURL, apiKey_, clock_, config_.lapConfirmLimit);
  if (auto st = lapFrames->Connect(sctx); !st) {
    cancel();
    return st;
  }
  {
    std::lock_guard lock(clientsMu_);
    streams_ = Streams{.session = std::move(session),
                       .telemetry = std::move(telemetry),
                       .lapFrames = std::move(lapFrames),
                       .generation = reconnects_.Publish()};
  }
  {
    std::lock_guard lock(streamMu_);
    streamCancel_ = cancel;
  }
  // A change that landed after the names were read cancelled nothing of these streams: they
  // would go on with stale headers. Cancel them so the loops reconnect with the new values.
  bool stale = false;
  {
    std::lock_guard lock(serverNameMu_);
    stale = serverName_ != serverName || connector_ != connector;
  }
  if (stale) cancelActiveStreams();
  return {};
}

void IngestSender::waitConnReady(const base::Context& ctx, std::uint64_t generation) {
  const ReconnectGate::Ticket ticket = reconnects_.Join(generation);
  switch (ticket.role) {
    case ReconnectGate::Role::kStale:
      return;  // the loop goes on with the clients that replaced those it failed on
    case ReconnectGate::Role::kFollow:
      ticket.done->Wait(ctx);
      return;
    case ReconnectGate::Role::kLead:
      leadReconnect(ctx, ticket);
      return;
  }
}

void IngestSender::leadReconnect(const base::Context& ctx, const ReconnectGate::Ticket& lead) {
  base::Duration pause{0};
  {
    std::lock_guard lock(reconnectMu_);
    const base::Instant now = clock_.Monotonic();
    if (lastReconnectEnd_ && now - *lastReconnectEnd_ < kStableAfter) {
      reconnectPause_ = std::clamp(reconnectPause_ * 2, kInitialDelay, kMaxDelay);
      pause = reconnectPause_;
    } else {
      reconnectPause_ = base::Duration{0};
    }
  }
  base::log::Printf("connection lost");
  if (pause == base::Duration{0} || clock_.Sleep(ctx, pause)) {
    utils::RetryFunc(
        ctx, [&] { return connect(ctx); }, clock_);
  }
  {
    std::lock_guard lock(reconnectMu_);
    lastReconnectEnd_ = clock_.Monotonic();
  }
  reconnects_.Finish(lead);
}

void IngestSender::reportSendFailure(StreamClient& client, const base::Error& err,
                                     const StreamTexts& texts) {
  if (err.Is(kErrServerAnswered)) {
    base::log::Printf("{} {}", texts.closedByServer, err.Message());
    return;
  }
  if (err.Is(connect::kErrEndOfStream)) {
    if (auto drained = client.DrainError()) {
      base::log::Printf("{} {}", texts.closedByServer, *drained);
    }
    return;
  }
  base::log::Printf("{} {}", texts.sendError, err);
}

}  // namespace stintra::ingest
