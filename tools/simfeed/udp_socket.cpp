#include "simfeed/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace stintra::simfeed {
namespace {

constexpr std::size_t kMaxDatagram = 2048;

sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

base::Error Errno(std::string_view what) {
  return base::Errorf("udp {}: {}", what, std::strerror(errno));
}

}  // namespace

std::string Endpoint::ToString() const {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) + ":" +
         std::to_string(port);
}

base::Result<Endpoint> ParseEndpoint(std::string_view address, std::uint16_t port) {
  in_addr addr{};
  const std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) {
    return base::Fail(base::Errorf("not an IPv4 address: {:?}", text));
  }
  return Endpoint{ntohl(addr.s_addr), port};
}

base::Result<UdpSocket> UdpSocket::Bind(const Endpoint& local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Errno("socket"));
  UdpSocket sock(fd, local);
  const sockaddr_in sa = ToSockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(Errno("bind " + local.ToString()));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return base::Fail(Errno("getsockname"));
  }
  sock.local_.port = ntohs(bound.sin_port);
  return sock;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status UdpSocket::SendTo(const Endpoint& to, std::span<const std::uint8_t> bytes) const {
  const sockaddr_in sa = ToSockaddr(to);
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return base::Fail(Errno("send to " + to.ToString()));
  return {};
}

base::Result<std::optional<Datagram>> UdpSocket::Receive(base::Duration wait) const {
  if (wait > base::Duration::zero()) {
    pollfd pfd{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (::poll(&pfd, 1, static_cast<int>(ms)) < 0 && errno != EINTR) {
      return base::Fail(Errno("poll"));
    }
  }
  Datagram d;
  d.bytes.resize(kMaxDatagram);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    // ECONNREFUSED: an earlier datagram found no listener; nothing to read.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == EINTR) {
      return std::optional<Datagram>();
    }
    return base::Fail(Errno("receive"));
  }
  d.bytes.resize(static_cast<std::size_t>(n));
  d.from = Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
  return std::optional<Datagram>(std::move(d));
}

}  // namespace stintra::simfeed
