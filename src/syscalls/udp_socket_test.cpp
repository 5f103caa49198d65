// The contract of the UDP socket that every backend meets, on loopback.

#include "syscalls/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>

namespace stintra::syscalls {
namespace {

using namespace std::chrono_literals;

IpEndpoint Loopback4(std::uint16_t port = 0) {
  return IpEndpoint{.IP = {127, 0, 0, 1}, .IsV6 = false, .Port = port};
}

IpEndpoint Loopback6() {
  IpEndpoint e{.IsV6 = true};
  e.IP[15] = 1;
  return e;
}

TEST(UdpSocketTest, DatagramsArriveCutToTheBufferWithTheirSender) {
  for (const IpEndpoint& local : {Loopback4(), Loopback6()}) {
    auto a = UdpSocket::Bind(local);
    auto b = UdpSocket::Bind(local);
    ASSERT_TRUE(a && b) << EndpointText(local);
    EXPECT_NE(b->LocalEndpoint().Port, 0);
    const std::uint8_t hello[] = {1, 2, 3};
    ASSERT_TRUE(a->SendTo(hello, b->LocalEndpoint()));
    std::array<std::uint8_t, 2> small{};
    const auto got = b->ReceiveFrom(small, 5s);
    ASSERT_TRUE(got && *got) << EndpointText(local);
    EXPECT_EQ((*got)->Size, 2U);
    EXPECT_EQ(small, (std::array<std::uint8_t, 2>{1, 2}));
    EXPECT_EQ(EndpointText((*got)->From), EndpointText(a->LocalEndpoint()));
  }
}

TEST(UdpSocketTest, NothingWithinTheTimeoutIsNoDatagram) {
  auto s = UdpSocket::Bind(Loopback4());
  ASSERT_TRUE(s);
  std::array<std::uint8_t, 8> buffer{};
  const auto got = s->ReceiveFrom(buffer, 10ms);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
}

// Windows reports an ICMP "port unreachable" for an earlier send on the next receive unless
// told not to; a lost peer must not end the socket.
TEST(UdpSocketTest, ASendToNobodyLeavesReceivingIntact) {
  auto s = UdpSocket::Bind(Loopback4());
  auto gone = UdpSocket::Bind(Loopback4());
  ASSERT_TRUE(s && gone);
  const IpEndpoint nobody = gone->LocalEndpoint();
  gone->Close();
  const std::uint8_t ping[] = {0};
  ASSERT_TRUE(s->SendTo(ping, nobody));
  std::array<std::uint8_t, 8> buffer{};
  const auto got = s->ReceiveFrom(buffer, 50ms);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
}

TEST(UdpSocketTest, ErrorsNameTheOperation) {
  auto first = UdpSocket::Bind(Loopback4());
  ASSERT_TRUE(first);
  const auto busy = UdpSocket::Bind(first->LocalEndpoint());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Message().starts_with(
      "bind 127.0.0.1:" + std::to_string(first->LocalEndpoint().Port) + ": "))
      << busy.error().Message();

  const IpEndpoint to = first->LocalEndpoint();
  first->Close();
  EXPECT_FALSE(first->IsOpen());
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(first->SendTo(buffer, to).error().Message(),
            "write udp: use of closed network connection");
  EXPECT_EQ(first->ReceiveFrom(buffer, 10ms).error().Message(),
            "read udp: use of closed network connection");
}

TEST(UdpSocketTest, Lookup) {
  struct Case {
    const char* host;
    const char* want;  // EndpointText of the result
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:9600"},
      {"localhost", "127.0.0.1:9600"},
      {"::1", "[::1]:9600"},
      {"", "127.0.0.1:9600"},
  };
  for (const Case& c : cases) {
    const auto got = LookupDatagramEndpoint(c.host, "9600");
    ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
    EXPECT_EQ(EndpointText(*got), c.want) << c.host;
  }
  EXPECT_FALSE(LookupDatagramEndpoint("no such host.invalid", "9600"));
}

}  // namespace
}  // namespace stintra::syscalls
