#pragma once

// The datagram endpoint the connector talks through, and its implementation over a UDP socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "syscalls/udp_socket.h"

namespace stintra::connectors::acsp {

// A read that reached its timeout without a datagram.
inline constexpr base::ErrorKind kErrTimeout{"i/o timeout"};

// An IP address (IPv4, or IPv6) and a port.
struct UdpAddress {
  std::array<std::uint8_t, 16> IP{};  // IPv4 in the first four bytes
  bool IsV6 = false;
  std::uint16_t Port = 0;

  // "127.0.0.1:9600", "[::1]:9600".
  std::string ToString() const;

  // Same address and port; an IPv4 address equals its IPv4-mapped IPv6 form.
  friend bool operator==(const UdpAddress& a, const UdpAddress& b);
};

// "host:port" or "[v6 host]:port"; a name is looked up, preferring an IPv4 address.
base::Result<UdpAddress> ResolveUdpAddress(std::string_view host_port);

struct Received {
  std::size_t Size = 0;  // bytes written into the buffer
  UdpAddress From{};
};

class DatagramEndpoint {
 public:
  virtual ~DatagramEndpoint() = default;

  virtual base::Status WriteTo(std::span<const std::uint8_t> datagram, const UdpAddress& to) = 0;
  // One datagram into `buffer` (cut to its size), or an error of kind kErrTimeout once `timeout`
  // has passed without one. Other errors are final.
  virtual base::Result<Received> ReadFrom(std::span<std::uint8_t> buffer,
                                          base::Duration timeout) = 0;
};

// A UDP socket. Close may be called while another thread reads or writes; it waits for that
// call to return (at most the read's timeout), so a socket is never used after closing.
class UdpSocket final : public DatagramEndpoint {
 public:
  // Bound to `port` on every local IPv4 address; 0 takes a free port.
  static base::Result<std::unique_ptr<UdpSocket>> Listen(std::uint16_t port);
  static base::Result<std::unique_ptr<UdpSocket>> Bind(const UdpAddress& local);

  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  UdpAddress LocalAddress() const { return local_; }
  void Close();

  base::Status WriteTo(std::span<const std::uint8_t> datagram, const UdpAddress& to) override;
  base::Result<Received> ReadFrom(std::span<std::uint8_t> buffer, base::Duration timeout) override;

 private:
  UdpSocket(syscalls::UdpSocket socket, UdpAddress local)
      : socket_(std::move(socket)), local_(local) {}

  mutable std::shared_mutex mu_;  // shared while in use, exclusive to close
  syscalls::UdpSocket socket_;    // guarded by mu_
  UdpAddress local_;
};

}  // namespace stintra::connectors::acsp
