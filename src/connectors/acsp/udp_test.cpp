#include "connectors/acsp/udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace stintra::connectors::acsp {
namespace {

using namespace std::chrono_literals;

UdpAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return UdpAddress{.IP = {a, b, c, d}, .IsV6 = false, .Port = port};
}

TEST(UdpAddressTest, Resolve) {
  struct Case {
    const char* text;
    const char* want;  // ToString of the result; null: an error
  };
  const Case cases[] = {
      {"127.0.0.1:9600", "127.0.0.1:9600"},
      {"localhost:9600", "127.0.0.1:9600"},
      {"[::1]:12000", "[::1]:12000"},
      {"127.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = ResolveUdpAddress(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->ToString(), c.want);
    }
  }
}

TEST(UdpAddressTest, AnIPv4AddressEqualsItsMappedIPv6Form) {
  UdpAddress mapped{
      .IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 7}, .IsV6 = true, .Port = 9600};
  EXPECT_EQ(mapped, V4(10, 0, 0, 7, 9600));
  EXPECT_FALSE(mapped == V4(10, 0, 0, 7, 9601));
  EXPECT_FALSE(mapped == V4(10, 0, 0, 8, 9600));
  EXPECT_FALSE(*ResolveUdpAddress("[::1]:1") == V4(127, 0, 0, 1, 1));
}

TEST(UdpSocketTest, RoundTripTimeoutAndClose) {
  auto a = UdpSocket::Bind(V4(127, 0, 0, 1, 0));
  auto b = UdpSocket::Bind(V4(127, 0, 0, 1, 0));
  ASSERT_TRUE(a && b);
  const std::uint8_t hello[] = {1, 2, 3};
  ASSERT_TRUE((*a)->WriteTo(hello, (*b)->LocalAddress()));
  std::array<std::uint8_t, 2> small;  // a longer datagram is cut to the buffer
  const auto got = (*b)->ReadFrom(small, 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Size, 2U);
  EXPECT_EQ(got->From, (*a)->LocalAddress());

  const auto nothing = (*b)->ReadFrom(small, 10ms);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Is(kErrTimeout));

  // Closing waits for a read in progress, which then ends as any read would.
  std::thread reader([&] { (void)(*b)->ReadFrom(small, 100ms); });
  (*b)->Close();
  reader.join();
  const auto closed = (*b)->ReadFrom(small, 10ms);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().Is(kErrTimeout));
  EXPECT_FALSE((*b)->WriteTo(hello, (*a)->LocalAddress()));
}

TEST(UdpSocketTest, ABusyPortFails) {
  auto first = UdpSocket::Listen(0);
  ASSERT_TRUE(first);
  const auto second = UdpSocket::Listen((*first)->LocalAddress().Port);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with("bind 0.0.0.0:")) << second.error().Message();
}

}  // namespace
}  // namespace stintra::connectors::acsp
