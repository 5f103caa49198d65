#pragma once

// A UDP socket of the operating system: bind, send, and receive with a timeout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace stintra::syscalls {

// An IP address (IPv4 in the first four bytes, or IPv6) and a port.
struct IpEndpoint {
  std::array<std::uint8_t, 16> IP{};
  bool IsV6 = false;
  std::uint16_t Port = 0;
};

// "127.0.0.1:9600", "[::1]:9600".
std::string EndpointText(const IpEndpoint& endpoint);

// Looks `host` up for datagrams to `port` (a number or a service name), preferring an IPv4
// address; an empty host is the loopback address. Errors carry the resolver's text.
base::Result<IpEndpoint> LookupDatagramEndpoint(const std::string& host, const std::string& port);

struct Datagram {
  std::size_t Size = 0;  // bytes written into the buffer; a longer datagram is cut to it
  IpEndpoint From{};
};

// One socket, closed on destruction and not inherited by child processes. Calls on one socket
// may run on several threads, but Close must not overlap them: its owner serialises that.
class UdpSocket {
 public:
  // Errors: "socket: <system text>", "bind <endpoint>: <system text>".
  static base::Result<UdpSocket> Bind(const IpEndpoint& local);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  const IpEndpoint& LocalEndpoint() const { return local_; }
  bool IsOpen() const { return native_ != kNone; }
  void Close();

  // Error: "write udp <endpoint>: <system text>"; after Close, "write udp: use of closed
  // network connection".
  base::Status SendTo(std::span<const std::uint8_t> datagram, const IpEndpoint& to);
  // One datagram, or nullopt once `timeout` has passed without one. Error: "read udp: <text>".
  base::Result<std::optional<Datagram>> ReceiveFrom(std::span<std::uint8_t> buffer,
                                                    base::Duration timeout);

 private:
  static constexpr std::intptr_t kNone = -1;
  UdpSocket(std::intptr_t native, IpEndpoint local) : native_(native), local_(local) {}
  // The backend's part of SendTo and ReceiveFrom, on an open socket.
  base::Status SendOpen(std::span<const std::uint8_t> datagram, const IpEndpoint& to);
  base::Result<std::optional<Datagram>> ReceiveOpen(std::span<std::uint8_t> buffer,
                                                    base::Duration timeout);

  std::intptr_t native_ = kNone;  // a file descriptor, or a Winsock SOCKET
  IpEndpoint local_;
};

}  // namespace stintra::syscalls
