#include "connectors/acsp/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

namespace stintra::connectors::acsp {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::string ErrnoText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// The IPv4 form of an IPv4-mapped IPv6 address; other addresses unchanged.
UdpAddress Unmapped(const UdpAddress& a) {
  if (!a.IsV6 || !std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.IP.begin())) {
    return a;
  }
  UdpAddress v4;
  std::copy_n(a.IP.begin() + 12, 4, v4.IP.begin());
  v4.Port = a.Port;
  return v4;
}

UdpAddress FromSockaddr(const sockaddr_storage& ss) {
  UdpAddress a;
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    a.IsV6 = true;
    std::memcpy(a.IP.data(), &in6.sin6_addr, 16);
    a.Port = ntohs(in6.sin6_port);
  } else if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(a.IP.data(), &in.sin_addr, 4);
    a.Port = ntohs(in.sin_port);
  }
  return a;
}

socklen_t ToSockaddr(const UdpAddress& a, sockaddr_storage& ss) {
  ss = {};
  if (a.IsV6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, a.IP.data(), 16);
    in6.sin6_port = htons(a.Port);
    return sizeof(sockaddr_in6);
  }
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, a.IP.data(), 4);
  in.sin_port = htons(a.Port);
  return sizeof(sockaddr_in);
}

}  // namespace

bool operator==(const UdpAddress& a, const UdpAddress& b) {
  const UdpAddress x = Unmapped(a);
  const UdpAddress y = Unmapped(b);
  if (x.IsV6 != y.IsV6 || x.Port != y.Port) return false;
  return std::equal(x.IP.begin(), x.IP.begin() + (x.IsV6 ? 16 : 4), y.IP.begin());
}

std::string UdpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(IsV6 ? AF_INET6 : AF_INET, IP.data(), text, sizeof(text));
  return IsV6 ? fmt::format("[{}]:{}", text, Port) : fmt::format("{}:{}", text, Port);
}

base::Result<UdpAddress> ResolveUdpAddress(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Errorf("address {}: missing port", host_port));
  }
  std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", host_port, gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, pick->ai_addr, std::min<std::size_t>(pick->ai_addrlen, sizeof(ss)));
  return FromSockaddr(ss);
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(std::uint16_t port) {
  UdpAddress any;
  any.Port = port;
  return Bind(any);
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(const UdpAddress& local) {
  const int fd = ::socket(local.IsV6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("socket: {}", ErrnoText(errno)));
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    const int code = errno;
    ::close(fd);
    return base::Fail(base::Errorf("bind {}: {}", local.ToString(), ErrnoText(code)));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, FromSockaddr(bound)));
}

UdpSocket::~UdpSocket() {
  Close();
}

void UdpSocket::Close() {
  std::unique_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status UdpSocket::WriteTo(std::span<const std::uint8_t> datagram, const UdpAddress& to) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail("write udp: use of closed network connection");
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(to, ss);
  for (;;) {
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&ss),
                 len) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return base::Fail(base::Errorf("write udp {}: {}", to.ToString(), ErrnoText(errno)));
    }
  }
}

base::Result<Received> UdpSocket::ReadFrom(std::span<std::uint8_t> buffer, base::Duration timeout) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail("read udp: use of closed network connection");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Fail(base::Errorf("read udp: {}", ErrnoText(errno)));
    if (ready == 0) return base::Fail(kErrTimeout);
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n >= 0) return Received{static_cast<std::size_t>(n), FromSockaddr(from)};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Fail(base::Errorf("read udp: {}", ErrnoText(errno)));
  }
}

}  // namespace stintra::connectors::acsp
