#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connectors/acsp/udp.h"
#include "monitor/monitor.h"
#include "runtime/config.h"

namespace stintra::runtime {

// The UDP sockets opened for configured dedicated servers. The connectors never close them;
// their owner does, so that a later runtime can bind the same ports again.
class ACSPSockets {
 public:
  ACSPSockets() = default;
  ~ACSPSockets() { Close(); }
  ACSPSockets(const ACSPSockets&) = delete;
  ACSPSockets& operator=(const ACSPSockets&) = delete;

  void Add(std::shared_ptr<connectors::acsp::UdpSocket> socket);
  // Closes every socket held so far.
  void Close();

 private:
  std::mutex mu_;  // guards sockets_
  std::vector<std::shared_ptr<connectors::acsp::UdpSocket>> sockets_;
};

// The source ID of a configured server: its own, or "ac_dedicated:" + its name.
std::string ACSPSourceID(const ACSPInstance& server);

// For each server in order: opens its UDP port into `sockets`, resolves its address, builds its
// connector, registers the instance with `monitor` and starts its listeners with `ctx`. On the
// first failure every socket opened so far is closed and the error returned.
base::Status StartACSPInstances(const base::Context& ctx, monitor::Monitor& monitor,
                                base::Clock& clock, const std::vector<ACSPInstance>& servers,
                                ACSPSockets& sockets);

}  // namespace stintra::runtime
