#include "syscalls/udp_socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "syscalls/posix/errno_text.h"

namespace stintra::syscalls {
namespace {
#include "syscalls/socket_address.inc"
}  // namespace

std::string EndpointText(const IpEndpoint& endpoint) {
  return FormatEndpoint(endpoint);
}

base::Result<IpEndpoint> LookupDatagramEndpoint(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return base::Fail(std::string(gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  return PreferIPv4(found);
}

base::Result<UdpSocket> UdpSocket::Bind(const IpEndpoint& local) {
  const int fd = ::socket(local.IsV6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("socket: {}", posix::ErrnoText(errno)));
  UdpSocket socket(fd, local);
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return base::Fail(base::Errorf("bind {}: {}", EndpointText(local), posix::ErrnoText(errno)));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  socket.local_ = FromSockaddr(bound);
  return socket;
}

void UdpSocket::Close() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
  native_ = kNone;
}

base::Status UdpSocket::SendOpen(std::span<const std::uint8_t> datagram, const IpEndpoint& to) {
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(to, ss);
  for (;;) {
    if (::sendto(static_cast<int>(native_), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&ss), len) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return base::Fail(
          base::Errorf("write udp {}: {}", EndpointText(to), posix::ErrnoText(errno)));
    }
  }
}

base::Result<std::optional<Datagram>> UdpSocket::ReceiveOpen(std::span<std::uint8_t> buffer,
                                                             base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = static_cast<int>(native_);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Fail(base::Errorf("read udp: {}", posix::ErrnoText(errno)));
    if (ready == 0) return std::nullopt;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) return Datagram{static_cast<std::size_t>(n), FromSockaddr(from)};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Fail(base::Errorf("read udp: {}", posix::ErrnoText(errno)));
  }
}

}  // namespace stintra::syscalls
