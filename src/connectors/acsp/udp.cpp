#include "connectors/acsp/udp.h"

#include <algorithm>
#include <mutex>

namespace stintra::connectors::acsp {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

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

syscalls::IpEndpoint ToEndpoint(const UdpAddress& a) {
  return syscalls::IpEndpoint{.IP = a.IP, .IsV6 = a.IsV6, .Port = a.Port};
}

UdpAddress FromEndpoint(const syscalls::IpEndpoint& e) {
  return UdpAddress{.IP = e.IP, .IsV6 = e.IsV6, .Port = e.Port};
}

}  // namespace

bool operator==(const UdpAddress& a, const UdpAddress& b) {
  const UdpAddress x = Unmapped(a);
  const UdpAddress y = Unmapped(b);
  if (x.IsV6 != y.IsV6 || x.Port != y.Port) return false;
  return std::equal(x.IP.begin(), x.IP.begin() + (x.IsV6 ? 16 : 4), y.IP.begin());
}

std::string UdpAddress::ToString() const {
  return syscalls::EndpointText(ToEndpoint(*this));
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
  auto found = syscalls::LookupDatagramEndpoint(host, port);
  if (!found) {
    return base::Fail(base::Errorf("lookup {}: {}", host_port, found.error().Message()));
  }
  return FromEndpoint(*found);
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(std::uint16_t port) {
  UdpAddress any;
  any.Port = port;
  return Bind(any);
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(const UdpAddress& local) {
  auto socket = syscalls::UdpSocket::Bind(ToEndpoint(local));
  if (!socket) return base::Fail(std::move(socket.error()));
  const UdpAddress bound = FromEndpoint(socket->LocalEndpoint());
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(*socket), bound));
}

UdpSocket::~UdpSocket() {
  Close();
}

void UdpSocket::Close() {
  std::unique_lock lock(mu_);
  socket_.Close();
}

base::Status UdpSocket::WriteTo(std::span<const std::uint8_t> datagram, const UdpAddress& to) {
  std::shared_lock lock(mu_);
  return socket_.SendTo(datagram, ToEndpoint(to));
}

base::Result<Received> UdpSocket::ReadFrom(std::span<std::uint8_t> buffer, base::Duration timeout) {
  std::shared_lock lock(mu_);
  auto got = socket_.ReceiveFrom(buffer, timeout);
  if (!got) return base::Fail(std::move(got.error()));
  const std::optional<syscalls::Datagram>& datagram = *got;
  if (!datagram) return base::Fail(kErrTimeout);
  return Received{datagram->Size, FromEndpoint(datagram->From)};
}

}  // namespace stintra::connectors::acsp
