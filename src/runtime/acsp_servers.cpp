#include "runtime/acsp_servers.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "connectors/acsp/connector.h"

namespace stintra::runtime {

namespace acsp = connectors::acsp;

void ACSPSockets::Add(std::shared_ptr<acsp::UdpSocket> socket) {
  std::lock_guard lock(mu_);
  sockets_.push_back(std::move(socket));
}

void ACSPSockets::Close() {
  std::vector<std::shared_ptr<acsp::UdpSocket>> sockets;
  {
    std::lock_guard lock(mu_);
    sockets.swap(sockets_);
  }
  // Close waits for a read in progress, so it runs without the lock.
  for (const auto& s : sockets)
    s->Close();
}

std::string ACSPSourceID(const ACSPInstance& server) {
  return server.SourceID.empty() ? "ac_dedicated:" + server.Name : server.SourceID;
}

namespace {

base::Result<std::shared_ptr<acsp::UdpSocket>> Listen(int port) {
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
    return base::Fail("port out of range");
  }
  auto socket = acsp::UdpSocket::Listen(static_cast<std::uint16_t>(port));
  if (!socket) return base::Fail(socket.error());
  return std::shared_ptr<acsp::UdpSocket>(std::move(*socket));
}

base::Status StartOne(const base::Context& ctx, monitor::Monitor& monitor, base::Clock& clock,
                      const ACSPInstance& server, ACSPSockets& sockets) {
  auto socket = Listen(server.ListenUDPPort);
  if (!socket) {
    return base::Fail(base::Error::WrapMessage(
        fmt::format("acsp: listen {}: {}", server.ListenUDPPort, socket.error()), socket.error()));
  }
  sockets.Add(*socket);

  auto remote = acsp::ResolveUdpAddress(server.ServerAddress);
  if (!remote) {
    return base::Fail(base::Error::WrapMessage(
        fmt::format("acsp: resolve server address {:?}: {}", server.ServerAddress, remote.error()),
        remote.error()));
  }

  const std::string sourceID = ACSPSourceID(server);
  acsp::Options options;
  acsp::WithListener (*socket)(options);
  acsp::WithRemoteAddr (*remote)(options);
  acsp::WithSourceID(sourceID)(options);
  if (server.RealtimeInterval > base::Duration::zero()) {
    acsp::WithRealtimeInterval(server.RealtimeInterval)(options);
  }
  if (server.CarInfoSlots > 0) acsp::WithCarInfoSlots(server.CarInfoSlots)(options);

  auto instance = std::make_shared<monitor::Instance>();
  instance->ID = sourceID;
  instance->Name = server.Name;
  instance->PID = 0;
  instance->Game = monitor::Game::kACDedicated;
  instance->Connector = std::make_shared<acsp::Connector>(clock, std::move(options));
  monitor.AddInstance(instance);
  if (auto started = monitor.StartListeners(ctx, instance); !started) {
    return base::Fail(base::Error::WrapMessage(
        fmt::format("acsp: start listeners for {}: {}", server.Name, started.error()),
        started.error()));
  }
  return {};
}

}  // namespace

base::Status StartACSPInstances(const base::Context& ctx, monitor::Monitor& monitor,
                                base::Clock& clock, const std::vector<ACSPInstance>& servers,
                                ACSPSockets& sockets) {
  for (const ACSPInstance& server : servers) {
    if (auto started = StartOne(ctx, monitor, clock, server, sockets); !started) {
      sockets.Close();
      return started;
    }
  }
  return {};
}

}  // namespace stintra::runtime
