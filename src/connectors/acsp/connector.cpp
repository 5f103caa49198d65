#include "connectors/acsp/connector.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "connectors/acsp/records.h"

namespace stintra::connectors::acsp {
namespace {

constexpr base::Duration kReadTimeout = std::chrono::milliseconds(200);
constexpr std::size_t kReceiveBuffer = 1500;
constexpr std::size_t kTelemetryBuffer = 16;
constexpr std::size_t kSessionBuffer = 4;

}  // namespace

Option WithListener(std::shared_ptr<DatagramEndpoint> listener) {
  return [listener = std::move(listener)](Options& o) { o.Listener = listener; };
}
Option WithRemoteAddr(UdpAddress remote) {
  return [remote](Options& o) { o.RemoteAddr = remote; };
}
Option WithSourceID(std::string source_id) {
  return [source_id = std::move(source_id)](Options& o) { o.SourceID = source_id; };
}
Option WithRealtimeInterval(base::Duration interval) {
  return [interval](Options& o) { o.RealtimeInterval = interval; };
}
Option WithCarInfoSlots(int slots) {
  return [slots](Options& o) { o.CarInfoSlots = slots; };
}

std::unique_ptr<Connector> NewConnector(base::Clock& clock, std::initializer_list<Option> options) {
  Options o;
  for (const Option& apply : options)
    apply(o);
  return std::make_unique<Connector>(clock, std::move(o));
}

Connector::Connector(base::Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)) {}

Connector::~Connector() {
  {
    std::lock_guard lock(startMu_);
    for (const base::CancelFunc& cancel : cancels_)
      cancel();
  }
  tasks_.Wait();
}

base::Status Connector::GoLocked(const base::Context& ctx,
                                 std::function<void(const base::Context&)> task) {
  auto [loop, cancel] = base::WithCancel(ctx);
  try {
    tasks_.Go("acsp", [loop, task = std::move(task)] { task(loop); });
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("acsp: start loop: {}", e.what()));
  }
  cancels_.push_back(std::move(cancel));
  return {};
}

base::Status Connector::EnsureStarted(const base::Context& ctx) {
  if (!options_.Listener)
    return base::Fail("acsp: WithListener required (UDP port not configured)");
  if (!options_.RemoteAddr) {
    return base::Fail("acsp: WithRemoteAddr required (server UDP address not configured)");
  }
  std::lock_guard lock(startMu_);
  if (!receiving_) {
    auto started = GoLocked(ctx, [this](const base::Context& loop) { Receive(loop); });
    if (!started) return started;
    receiving_ = true;
  }
  if (requestsSent_) return {};
  if (auto sent = SendStartupRequests(); !sent) return sent;
  requestsSent_ = true;
  return {};
}

base::Status Connector::SendStartupRequests() {
  DatagramEndpoint& out = *options_.Listener;
  const UdpAddress& server = *options_.RemoteAddr;
  if (auto s = out.WriteTo(SessionInfoRequest(), server); !s) return s;
  if (auto s = out.WriteTo(RealtimeIntervalRequest(options_.RealtimeInterval), server); !s) {
    return s;
  }
  const int slots = std::min(options_.CarInfoSlots, static_cast<int>(kCarSlots));
  for (int id = 0; id < slots; ++id) {
    if (auto s = out.WriteTo(CarInfoRequest(static_cast<std::uint8_t>(id)), server); !s) return s;
  }
  return {};
}

void Connector::Receive(const base::Context& ctx) {
  std::array<std::uint8_t, kReceiveBuffer> buffer;
  while (!ctx.Done()) {
    auto got = options_.Listener->ReadFrom(buffer, kReadTimeout);
    if (!got) {
      if (got.error().Is(kErrTimeout)) continue;
      return;  // the endpoint's owner closed it, or it broke for good
    }
    if (!(got->From == *options_.RemoteAddr)) continue;
    auto message = Decode(std::span<const std::uint8_t>(buffer.data(), got->Size));
    if (!message) continue;
    state_.Absorb(std::move(*message));
  }
}

template <typename T, typename Build>
void Connector::Emit(const base::Context& ctx, base::Channel<T>& out, Build build) {
  base::Ticker ticker = clock_.NewTicker(options_.EmitInterval);
  auto snapshot = std::make_unique<ServerSnapshot>();  // reused from tick to tick
  while (ticker.Wait(ctx)) {
    if (!state_.Snapshot(*snapshot)) continue;
    std::optional<T> record = build(*snapshot);
    if (record && !out.Send(ctx, std::move(*record))) return;
  }
}

base::Result<TelemetryStream> Connector::ListenTelemetry(const base::Context& ctx) {
  if (auto started = EnsureStarted(ctx); !started) return base::Fail(std::move(started.error()));
  auto out = std::make_shared<base::Channel<TelemetryBatch>>(kTelemetryBuffer);
  std::lock_guard lock(startMu_);
  auto started = GoLocked(ctx, [this, out](const base::Context& loop) {
    Emit(loop, *out, [this](const ServerSnapshot& s) -> std::optional<TelemetryBatch> {
      TelemetryBatch batch;
      TelemetryRecords(s, options_.SourceID, clock_.Now(), batch);
      if (batch.empty()) return std::nullopt;
      return batch;
    });
  });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

base::Result<SessionStream> Connector::ListenSession(const base::Context& ctx) {
  if (auto started = EnsureStarted(ctx); !started) return base::Fail(std::move(started.error()));
  auto out = std::make_shared<base::Channel<model::Session>>(kSessionBuffer);
  std::lock_guard lock(startMu_);
  auto started = GoLocked(ctx, [this, out](const base::Context& loop) {
    Emit(loop, *out, [this](const ServerSnapshot& s) -> std::optional<model::Session> {
      return SessionRecord(s, options_.SourceID, clock_.Now());
    });
  });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

}  // namespace stintra::connectors::acsp
