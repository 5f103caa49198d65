#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "simfeed/acsp_wire.h"
#include "simfeed/publisher.h"
#include "simfeed/udp_socket.h"

namespace stintra::simfeed {

struct AcServerOptions {
  std::string bind_address = "127.0.0.1";
  // The server's plug-in port (where requests arrive); 0 takes any free port.
  std::uint16_t port = 0;
  // Where the server sends its datagrams. Without one it sends them to whoever sent the last
  // request, and announces nothing before the first request arrives.
  std::optional<Endpoint> plugin;
  std::string server_name = "Simfeed AC Server";
  std::uint8_t protocol_version = 4;
};

// An Assetto Corsa dedicated server's plug-in side: it answers session-info, car-info and
// realtime-interval requests and sends session, connection, car-update, lap and event datagrams.
// Car updates start once a plug-in asks for them and come at the interval it asked for.
class AcServerPublisher final : public Publisher {
 public:
  // Stream indices: car updates and the event flush are periodic; the rest only name the
  // datagram kinds for their sample stamps.
  enum Stream : std::size_t {
    kCarUpdates,
    kEvents,
    kSessionInfoStream,
    kNewSessionStream,
    kCarInfoStream,
    kConnectionStream,
    kLapCompletedStream,
    kEndSessionStream,
    kVersionStream,
    kClientLoadedStream,
    kChatStream,
    kClientEventStream,
    kErrorStream,
  };

  static base::Result<std::unique_ptr<AcServerPublisher>> Create(const FeedOptions& options,
                                                                 AcServerOptions server = {});

  std::string_view Kind() const override { return "acserver"; }
  std::vector<std::string> Names() const override { return {"udp://" + Local().ToString()}; }
  Endpoint Local() const { return socket_.Local(); }

  // The session (0 practice, 1 qualifying, 2 race: the current one) as the server describes it.
  acsp::SessionInfo Session(int index) const;

 private:
  AcServerPublisher(const FeedOptions& options, AcServerOptions server, UdpSocket socket);

  void Poll() override;
  void Write(std::size_t index) override;
  base::Duration PollPeriod() const override;

  void Handle(const Datagram& d);
  void Send(Stream stream, const acsp::Bytes& bytes, int car = -1);
  void Announce();
  void SendCarUpdates();
  void SendCarInfo(int car_id);
  void FlushEvents();
  acsp::LapCompleted LapMessage(const RaceEvent& e) const;

  AcServerOptions server_;
  UdpSocket socket_;
  std::optional<Endpoint> destination_;
  bool announced_ = false;
  std::uint64_t event_cursor_ = 0;
};

}  // namespace stintra::simfeed
