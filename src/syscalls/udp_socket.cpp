#include "syscalls/udp_socket.h"

#include <utility>

namespace stintra::syscalls {

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : native_(std::exchange(other.native_, kNone)), local_(other.local_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = std::exchange(other.native_, kNone);
    local_ = other.local_;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  Close();
}

base::Status UdpSocket::SendTo(std::span<const std::uint8_t> datagram, const IpEndpoint& to) {
  if (!IsOpen()) return base::Fail("write udp: use of closed network connection");
  return SendOpen(datagram, to);
}

base::Result<std::optional<Datagram>> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buffer,
                                                             base::Duration timeout) {
  if (!IsOpen()) return base::Fail("read udp: use of closed network connection");
  return ReceiveOpen(buffer, timeout);
}

}  // namespace stintra::syscalls
