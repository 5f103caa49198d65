#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "connectors/acsp/state.h"
#include "connectors/acsp/udp.h"
#include "connectors/connector.h"

namespace stintra::connectors::acsp {

struct Options {
  // Where the server's datagrams arrive; the connector sends its requests from it too. Owned by
  // whoever made it: the connector never closes it.
  std::shared_ptr<DatagramEndpoint> Listener;
  // The server's plug-in address: requests go there, and only its datagrams are read.
  std::optional<UdpAddress> RemoteAddr;
  base::Duration EmitInterval = std::chrono::milliseconds(100);
  std::string SourceID = "ac_dedicated";
  base::Duration RealtimeInterval = std::chrono::milliseconds(100);
  int CarInfoSlots = 64;  // at most 256: car ids are one byte
};

using Option = std::function<void(Options&)>;
Option WithListener(std::shared_ptr<DatagramEndpoint> listener);
Option WithRemoteAddr(UdpAddress remote);
Option WithSourceID(std::string source_id);
Option WithRealtimeInterval(base::Duration interval);
Option WithCarInfoSlots(int slots);

// Turns one dedicated server's plug-in datagrams into sessions and telemetry: it asks the server
// for its session, its cars and car updates every RealtimeInterval, keeps the latest state of
// every car, and re-emits that state every EmitInterval (one session; one sample per car with
// position data, as one batch). Channels are buffered: 16 batches, 4 sessions.
//
// The first Listen starts the receive loop with its context and sends the start-up requests;
// a Listen after a failed start-up sends them again, so the server is asked at least once.
class Connector final : public connectors::Connector {
 public:
  Connector(base::Clock& clock, Options options);
  // Ends every loop still running and joins it.
  ~Connector() override;

  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  base::Result<TelemetryStream> ListenTelemetry(const base::Context& ctx) override;
  base::Result<SessionStream> ListenSession(const base::Context& ctx) override;

 private:
  base::Status EnsureStarted(const base::Context& ctx);
  base::Status SendStartupRequests();
  // Runs `task` on a thread of its own with a context the destructor can end.
  base::Status GoLocked(const base::Context& ctx, std::function<void(const base::Context&)> task);
  void Receive(const base::Context& ctx);

  template <typename T, typename Build>
  void Emit(const base::Context& ctx, base::Channel<T>& out, Build build);

  base::Clock& clock_;
  const Options options_;
  ServerState state_;

  std::mutex startMu_;  // guards the fields below
  bool receiving_ = false;
  bool requestsSent_ = false;
  std::vector<base::CancelFunc> cancels_;  // of every context this connector runs on

  base::TaskGroup tasks_;
};

// Defaults, then `options` in order.
std::unique_ptr<Connector> NewConnector(base::Clock& clock, std::initializer_list<Option> options);

}  // namespace stintra::connectors::acsp
