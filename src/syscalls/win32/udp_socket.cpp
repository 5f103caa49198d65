#include "syscalls/udp_socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/winsock_api.h"

namespace stintra::syscalls {
namespace {
#include "syscalls/socket_address.inc"

// Not in MinGW's headers: the control code that stops an ICMP "port unreachable", answering an
// earlier send, from failing the next receive with WSAECONNRESET (POSIX sockets never do).
constexpr DWORD kSioUdpConnReset = _WSAIOW(IOC_VENDOR, 12);

std::string LastErrorText() {
  return win32::SystemErrorText(static_cast<std::uint32_t>(WSAGetLastError()));
}

// Winsock counts its users: every socket and every lookup holds one use, from WSAStartup to
// WSACleanup, so no process-wide start-up is needed.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    error_ = WSAStartup(MAKEWORD(2, 2), &data);
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  ~WinsockUse() {
    if (error_ == 0) WSACleanup();
  }

  // 0, or the start-up's error code.
  int Error() const { return error_; }
  // Hands the use to a socket, whose Close ends it.
  void Release() { error_ = -1; }

 private:
  int error_ = 0;
};

}  // namespace

std::string EndpointText(const IpEndpoint& endpoint) {
  return FormatEndpoint(endpoint);
}

base::Result<IpEndpoint> LookupDatagramEndpoint(const std::string& host, const std::string& port) {
  const WinsockUse use;
  if (use.Error() != 0) return base::Fail(win32::SystemErrorText(use.Error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return base::Fail(win32::SystemErrorText(static_cast<std::uint32_t>(rc)));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  return PreferIPv4(found);
}

// Non-blocking, so that a receive after WSAPoll never waits; sends wait in SendOpen instead.
base::Result<UdpSocket> UdpSocket::Bind(const IpEndpoint& local) {
  WinsockUse use;
  if (use.Error() != 0) {
    return base::Fail(base::Errorf("socket: {}", win32::SystemErrorText(use.Error())));
  }
  const SOCKET s = WSASocketW(local.IsV6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                              WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(base::Errorf("socket: {}", LastErrorText()));
  use.Release();
  UdpSocket socket(static_cast<std::intptr_t>(s), local);
  u_long nonBlocking = 1;
  BOOL reportReset = FALSE;
  DWORD returned = 0;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
      WSAIoctl(s, kSioUdpConnReset, &reportReset, sizeof(reportReset), nullptr, 0, &returned,
               nullptr, nullptr) != 0) {
    return base::Fail(base::Errorf("socket: {}", LastErrorText()));
  }
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(local, ss);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return base::Fail(base::Errorf("bind {}: {}", EndpointText(local), LastErrorText()));
  }
  sockaddr_storage bound{};
  int boundLen = sizeof(bound);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  socket.local_ = FromSockaddr(bound);
  return socket;
}

void UdpSocket::Close() {
  if (native_ == kNone) return;
  ::closesocket(static_cast<SOCKET>(native_));
  WSACleanup();
  native_ = kNone;
}

base::Status UdpSocket::SendOpen(std::span<const std::uint8_t> datagram, const IpEndpoint& to) {
  const auto s = static_cast<SOCKET>(native_);
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(to, ss);
  for (;;) {
    if (::sendto(s, reinterpret_cast<const char*>(datagram.data()),
                 static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&ss),
                 len) != SOCKET_ERROR) {
      return {};
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      return base::Fail(base::Errorf("write udp {}: {}", EndpointText(to), LastErrorText()));
    }
    WSAPOLLFD p{s, POLLWRNORM, 0};
    ::WSAPoll(&p, 1, -1);  // the send buffer is full: wait until it drains
  }
}

base::Result<std::optional<Datagram>> UdpSocket::ReceiveOpen(std::span<std::uint8_t> buffer,
                                                             base::Duration timeout) {
  const auto s = static_cast<SOCKET>(native_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WSAPOLLFD p{s, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&p, 1, static_cast<INT>(std::max<std::int64_t>(left.count(), 0)));
    if (ready == SOCKET_ERROR) return base::Fail(base::Errorf("read udp: {}", LastErrorText()));
    if (ready == 0) return std::nullopt;
    sockaddr_storage from{};
    int fromLen = sizeof(from);
    const int n =
        ::recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                   reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n != SOCKET_ERROR) return Datagram{static_cast<std::size_t>(n), FromSockaddr(from)};
    const int code = WSAGetLastError();
    // A datagram longer than the buffer arrives cut to it, as on POSIX.
    if (code == WSAEMSGSIZE) return Datagram{buffer.size(), FromSockaddr(from)};
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) continue;
    return base::Fail(base::Errorf("read udp: {}", LastErrorText()));
  }
}

}  // namespace stintra::syscalls
