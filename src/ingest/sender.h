#pragma once

// IngestSender: the cloud side of monitor::Sender. Producers only queue into bounded buffers;
// three worker loops keep the session, telemetry and lap frame streams open and re-establish
// them when they fail or when the server name or connector changes.
//
// Locks: serverNameMu_ (name, connector), streamMu_ (cancel of the current streams),
// reconnectMu_ (the running reconnection), clientsMu_ (the three client references),
// httpMu_ (the HTTP client). The only nesting is serverNameMu_ then streamMu_; no lock is held
// across a network call or a stream operation.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "connect/client.h"
#include "ingest/lap_frame_client.h"
#include "ingest/ratectrl/rate_controller.h"
#include "ingest/session_client.h"
#include "ingest/signal.h"
#include "ingest/telemetry_client.h"
#include "model/model.h"
#include "monitor/sender.h"
#include "utils/leaky_buffer.h"

namespace stintra::ingest {

inline constexpr std::size_t kSessionBufferCapacity = 100;
inline constexpr std::size_t kTelemetryBufferCapacity = 4000;
inline constexpr std::size_t kLapFrameBufferCapacity = 10000;

struct SenderConfig {
  bool insecure = false;
  std::string monitorVersion;
  std::string clientCaps;
  std::string sourceID;
  std::vector<std::string> tlsPins;
  std::string caFile;  // trust anchors instead of the system's (private deployments, tests)
  base::Clock* clock = &base::SystemClock();
};

// Adjusts a new sender before it is returned; applied in the order given.
using SenderOption = std::function<void(SenderConfig&)>;

SenderOption WithInsecure();
SenderOption WithMonitorVersion(std::string version);
SenderOption WithClientCaps(std::string caps);
SenderOption WithSourceID(std::string id);
SenderOption WithTLSPins(std::vector<std::string> pins);
SenderOption WithCAFile(std::string path);
SenderOption WithClock(base::Clock& clock);

class IngestSender final : public monitor::Sender {
 public:
  IngestSender(std::string endpoint, std::string apiKey, const std::vector<SenderOption>& options);
  // Stops the loops (cancelling their context) and joins them.
  ~IngestSender() override;
  IngestSender(const IngestSender&) = delete;
  IngestSender& operator=(const IngestSender&) = delete;

  // Connects (retrying with back-off) and starts the three loops with `ctx`; returns once they
  // run, or when `ctx` ends first. Returns at once when the loops already run.
  void Run(const base::Context& ctx);

  void SendSession(const model::Session& session) override;
  void SendTelemetry(const model::Telemetry& telemetry) override;
  void SendLapFrame(std::shared_ptr<const ::stintra::ingest::v1::LapFrame> frame) override;
  void SetConnector(std::string_view name) override;
  void SetServerName(std::string_view name);

  // Cancels the active streams.
  void Close();
  // Drains each stream's answer (results ignored), then Close.
  void Shutdown();

  std::size_t QueuedTelemetry() const { return telemetryBuffer_.Len(); }
  std::size_t QueuedLapFrames() const { return lapFrameBuffer_.Len(); }
  std::size_t QueuedSessions() const { return sessionBuffer_.Len(); }

 private:
  // Connection lifecycle.
  bool waitInitialConnection(const base::Context& ctx);
  base::Status connect(const base::Context& ctx);
  base::Status initClients(const base::Context& ctx);
  void waitConnReady(const base::Context& ctx);
  void cancelActiveStreams();
  // The loops' common failure report; `closedByServer` and `sendError` end in ":".
  void reportSendFailure(StreamClient& client, const base::Error& err,
                         std::string_view closedByServer, std::string_view sendError);

  // Worker loops.
  void processSessions(const base::Context& ctx);
  void processTelemetries(const base::Context& ctx);
  void processLapFrames(const base::Context& ctx);

  std::shared_ptr<SessionClient> sessionClient() const;
  std::shared_ptr<TelemetryClient> telemetryClient() const;
  std::shared_ptr<LapFrameClient> lapFrameClient() const;

  const std::string endpoint_;
  const std::string apiKey_;
  const SenderConfig config_;
  base::Clock& clock_;
  const ratectrl::Thresholds rateThresholds_{};

  std::mutex httpMu_;
  std::shared_ptr<connect::Client> httpClient_;

  std::mutex reconnectMu_;  // guards reconnectDone_, lastReconnectEnd_ and reconnectPause_
  std::shared_ptr<OneShot> reconnectDone_;
  std::optional<base::Instant> lastReconnectEnd_;
  base::Duration reconnectPause_{0};

  utils::LeakyBuffer<model::Session> sessionBuffer_{kSessionBufferCapacity};
  utils::LeakyBuffer<model::Telemetry> telemetryBuffer_{kTelemetryBufferCapacity};
  utils::LeakyBuffer<LapFrameRef> lapFrameBuffer_{kLapFrameBufferCapacity};
  WakeSignal sessionWake_;

  mutable std::mutex clientsMu_;
  std::shared_ptr<SessionClient> session_;
  std::shared_ptr<TelemetryClient> telemetry_;
  std::shared_ptr<LapFrameClient> lapFrames_;
  std::atomic<std::int64_t> sessionSnapshotTick_{0};

  std::mutex streamMu_;
  base::CancelFunc streamCancel_;

  mutable std::mutex serverNameMu_;
  std::string serverName_;
  std::string connector_;
  OneShot nameReady_;

  std::mutex runMu_;  // guards runCancel_, running_ and closing_
  base::CancelFunc runCancel_;
  bool running_ = false;
  bool closing_ = false;
  base::TaskGroup tasks_;
};

// A new sender with its buffers ready; nothing connects until Run.
std::shared_ptr<IngestSender> NewIngestSender(std::string endpoint, std::string apiKey,
                                              const std::vector<SenderOption>& options = {});

}  // namespace stintra::ingest
