#pragma once

// IngestSender: the cloud side of monitor::Sender. Producers only queue into bounded buffers;
// three worker loops keep the session, telemetry and lap frame streams open and re-establish
// them when they fail or when the server name or connector changes.
//
// Threads: producers (the instance's listener loops) call the Send operations and SetConnector;
// Run runs on a task of the runtime's sender factory, and starts the three worker loops on
// tasks_; Retire and the destructor come from the runtime.
//
// Locks, each guarding what its comment says: serverNameMu_, streamMu_, reconnectMu_,
// clientsMu_, httpMu_, runMu_; the buffers, signals and the reconnect gate lock themselves.
// Nesting: serverNameMu_ then streamMu_, serverNameMu_ then the lap spools' locks (a new server
// name opens its spool), and clientsMu_ then the gate's lock; no lock is held across a network
// call or a stream operation.
//
// Laps: with a lap spool, each lap is kept on disk before it is queued and removed once the
// service confirmed its batch; the laps a server name's spool held from an earlier run are
// queued in front when that name is first seen.
//
// Reconnection (ReconnectGate): the first loop whose send fails leads it and reconnects with
// back-off; loops failing meanwhile follow and wait for its end; a failure of clients that a
// reconnection has already replaced (an older generation) starts nothing.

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
#include "ingest/lap_refusals.h"
#include "ingest/lap_spools.h"
#include "ingest/lap_writer.h"
#include "ingest/ratectrl/rate_controller.h"
#include "ingest/reconnect_gate.h"
#include "ingest/session_client.h"
#include "ingest/signal.h"
#include "ingest/telemetry_client.h"
#include "model/model.h"
#include "model/telemetry_tick.h"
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
  std::string caFile;       // trust anchors instead of the system's (private deployments, tests)
  std::string lapSpoolDir;  // where completed laps wait on disk; empty: in memory only
  // How long a lap batch may wait for the service's answer before it is sent again.
  base::Duration lapConfirmLimit = std::chrono::seconds(60);
};

// Adjusts a new sender before it is returned; applied in the order given.
using SenderOption = std::function<void(SenderConfig&)>;

SenderOption WithInsecure();
SenderOption WithMonitorVersion(std::string version);
SenderOption WithClientCaps(std::string caps);
SenderOption WithSourceID(std::string id);
SenderOption WithTLSPins(std::vector<std::string> pins);
SenderOption WithCAFile(std::string path);
// Keeps completed laps in a spool in `dir` until the service confirms them (see LapSpools).
SenderOption WithLapSpool(std::string dir);
SenderOption WithLapConfirmLimit(base::Duration limit);

// The service's answer ended a stream the sender was confirming (its message is the answer).
inline constexpr base::ErrorKind kErrServerAnswered{"server answered"};

// What a loop says when its send fails: the stream closed by the server, any other error.
struct StreamTexts {
  std::string_view closedByServer;
  std::string_view sendError;
};

class IngestSender final : public monitor::Sender {
 public:
  IngestSender(std::string endpoint, std::string apiKey, base::Clock& clock,
               const std::vector<SenderOption>& options);
  // Stops the loops (cancelling their context) and joins them.
  ~IngestSender() override;
  IngestSender(const IngestSender&) = delete;
  IngestSender& operator=(const IngestSender&) = delete;

  // Connects (retrying with back-off) and starts the three loops with `ctx`; returns once they
  // run, or when `ctx` ends (or the sender retires with nothing to deliver) first. One Run at a
  // time: while one is connecting or its loops run, another fails.
  base::Status Run(const base::Context& ctx);
  // Its instance is gone: telemetry is dropped from now on, and the sender stops once every
  // completed lap it holds is delivered (at once when it holds none), or after
  // kRetiredDeliveryLimit with its laps left in its spool.
  void Retire();
  static constexpr base::Duration kRetiredDeliveryLimit = std::chrono::minutes(30);
  // Returns once the sender has stopped: its Run gave up or its loops ended.
  void WaitStopped();

  void SendSession(const model::Session& session) override;
  void SendTelemetry(const model::Telemetry& telemetry) override;
  void SendTelemetryTick(model::TelemetryTick tick) override;
  void SendLapFrame(std::shared_ptr<const ::stintra::ingest::v1::LapFrame> frame) override;
  void SetConnector(std::string_view name) override;
  void SetServerName(std::string_view name);

  // Cancels the active streams.
  void Close();
  // Drains each stream's answer (results ignored), then Close.
  void Shutdown();

  std::size_t QueuedTelemetry() const { return telemetryBuffer_.Len(); }
  // Laps not yet confirmed by the service: queued, or in the batch being sent. Quitting waits
  // for these, the batch in flight included.
  std::size_t QueuedLapFrames() const {
    return lapWriter_.Pending() + lapFrameBuffer_.Len() + lapsInFlight_.load();
  }
  std::size_t QueuedSessions() const { return sessionBuffer_.Len(); }
  // Laps the service refused for good and that were set aside (see LapRefusals).
  std::uint64_t SetAsideLapFrames() const { return lapsSetAside_.load(); }

 private:
  // The three stream clients of one connection, and which connection that is.
  struct Streams {
    std::shared_ptr<SessionClient> session;
    std::shared_ptr<TelemetryClient> telemetry;
    std::shared_ptr<LapFrameClient> lapFrames;
    std::uint64_t generation = 0;
  };

  // Connection lifecycle.
  bool waitInitialConnection(const base::Context& ctx);
  base::Status connect(const base::Context& ctx);
  base::Status initClients(const base::Context& ctx);
  // After a failed send on the clients of `generation`: leads or follows the reconnection, or
  // returns at once when those clients were replaced already.
  void waitConnReady(const base::Context& ctx, std::uint64_t generation);
  void leadReconnect(const base::Context& ctx, const ReconnectGate::Ticket& lead);
  void cancelActiveStreams();
  void reportSendFailure(StreamClient& client, const base::Error& err, const StreamTexts& texts);
  // The loops' common step: sends with `send` on the current client of the loop's stream; on
  // failure reports it, hands back what was not delivered (`putBack`) and waits for the
  // connection. True when the send succeeded. Templates rather than std::function: the
  // telemetry loop runs this for every chunk of every tick.
  template <typename Client, typename Send, typename PutBack>
  bool deliver(const base::Context& ctx, std::shared_ptr<Client> Streams::*client,
               const StreamTexts& texts, const Send& send, const PutBack& putBack);

  // Worker loops.
  void processSessions(const base::Context& ctx);
  void flushSessions(const base::Context& ctx, std::optional<base::Instant>& lastSuccess);
  void processTelemetries(const base::Context& ctx);
  // Lets go of the storage a drained backlog left in `samples` (see the definition); true when
  // it did.
  bool releaseBacklogStorage(std::vector<model::SharedTelemetry>& samples);
  void processLapFrames(const base::Context& ctx);
  enum class LapBatch : std::uint8_t { kNone, kConfirmed, kUnconfirmed, kSplit, kSetAside };
  // Takes the next batch from the queue: at most refusals_.Limit() laps and kLapBatchMaxBytes.
  std::vector<SpooledLap> takeLapBatch();
  // The service refused `lap` for good: out of the spool into its rejected file, counted.
  void setAside(const SpooledLap& lap, const base::Error& refusal);
  // Sends one batch and waits for its confirmation (see the definition).
  LapBatch sendLapBatch(const base::Context& ctx);
  // Ends the current run (its loops, or its connection attempts).
  void cancelRun();
  // A retired sender that could not deliver its laps for kRetiredDeliveryLimit gives up, as
  // long as every lap it holds is in its spool: the next start, or the next sender of its server
  // name, sends them. Laps held only in memory keep it trying.
  bool retiredTooLong();

  Streams streams() const;

  const std::string endpoint_;
  const std::string apiKey_;
  const SenderConfig config_;
  base::Clock& clock_;
  const ratectrl::Thresholds rateThresholds_{};

  std::mutex httpMu_;  // guards httpClient_
  std::shared_ptr<connect::Client> httpClient_;

  ReconnectGate reconnects_;
  std::mutex reconnectMu_;  // guards lastReconnectEnd_ and reconnectPause_
  std::optional<base::Instant> lastReconnectEnd_;
  base::Duration reconnectPause_{0};

  utils::LeakyBuffer<model::Session> sessionBuffer_{kSessionBufferCapacity};
  // Samples by reference into the ticks they came in: the ticks are shared with the instance's
  // other handlers, and a sample's tick lives until its last sample has gone out or been dropped.
  utils::LeakyBuffer<model::SharedTelemetry> telemetryBuffer_{kTelemetryBufferCapacity};
  LapSpools lapSpools_;
  utils::LeakyBuffer<SpooledLap> lapFrameBuffer_{kLapFrameBufferCapacity};
  // Puts each lap in its spool before it reaches lapFrameBuffer_; after both, so that it is
  // stopped (and what it still holds written and queued) before they go.
  LapWriter lapWriter_{
      [this](std::vector<SpooledLap> laps) { lapFrameBuffer_.AddMany(std::move(laps)); }};
  // Laps the lap loop has taken from the buffer and not yet confirmed or put back.
  std::atomic<std::size_t> lapsInFlight_{0};
  LapRefusals refusals_;  // the lap loop's only
  std::atomic<std::uint64_t> lapsSetAside_{0};
  WakeSignal sessionWake_;

  mutable std::mutex clientsMu_;  // guards streams_
  Streams streams_;
  std::atomic<std::int64_t> sessionSnapshotTick_{0};

  std::mutex streamMu_;  // guards streamCancel_
  base::CancelFunc streamCancel_;

  mutable std::mutex serverNameMu_;  // guards serverName_ and connector_
  std::string serverName_;
  std::string connector_;
  OneShot nameReady_;

  std::atomic<bool> retired_{false};
  std::atomic<base::Instant> retiredAt_{};  // set before retired_

  std::mutex runMu_;  // guards runCancel_, runDone_, running_, loopsStarted_ and closing_
  base::CancelFunc runCancel_;
  std::optional<base::Context> runDone_;  // the context of the current or last Run
  bool running_ = false;                  // a Run is connecting, or its loops run
  bool loopsStarted_ = false;  // the loops run (only the lap loop takes laps from the buffer)
  bool closing_ = false;
  base::TaskGroup tasks_;
};

// A new sender with its buffers ready; nothing connects until Run.
std::shared_ptr<IngestSender> NewIngestSender(std::string endpoint, std::string apiKey,
                                              base::Clock& clock,
                                              const std::vector<SenderOption>& options = {});

}  // namespace stintra::ingest
