#include "runtime/acsp_servers.h"

#include <gtest/gtest.h>

#include <array>

#include "connectors/acsp/messages.h"
#include "runtime/runtime.h"
#include "runtime/test_fakes.h"

namespace stintra::runtime {
namespace {

using namespace std::chrono_literals;
namespace acsp = connectors::acsp;
using Bytes = std::vector<std::uint8_t>;

base::Status ProbeOK(const base::Context&, const IngestConfig&, const std::string&) {
  return {};
}

// A socket on a free loopback port that plays the dedicated server.
struct FakeServer {
  FakeServer() {
    auto s = acsp::UdpSocket::Bind(acsp::UdpAddress{.IP = {127, 0, 0, 1}, .Port = 0});
    EXPECT_TRUE(s) << s.error().Message();
    socket = std::move(*s);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(socket->LocalAddress().Port); }
  // Every datagram that arrives until none comes for half a second.
  std::vector<Bytes> Drain() {
    std::vector<Bytes> got;
    std::array<std::uint8_t, 1500> buffer;
    while (auto r = socket->ReadFrom(buffer, 500ms)) {
      got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->Size));
    }
    return got;
  }
  std::unique_ptr<acsp::UdpSocket> socket;
};

// A port that was free a moment ago.
int FreePort() {
  auto s = acsp::UdpSocket::Listen(0);
  EXPECT_TRUE(s);
  return (*s)->LocalAddress().Port;
}

bool CanBind(int port) {
  return static_cast<bool>(acsp::UdpSocket::Listen(port));
}

class ACSPServersTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> Make(std::vector<ACSPInstance> servers) {
    monitor::MonitorOptions m;
    m.listProcesses = [this](const std::vector<std::string>&) {
      ++listings_;
      return base::Result<syscalls::ProcessesByName>(syscalls::ProcessesByName{});
    };
    auto made = Runtime::New({WithSenderFactory(senders_), WithAuthProbe(ProbeOK),
                              WithClock(base::SystemClock()), WithMonitorOptions(m)},
                             Config{.ACSP = std::move(servers)});
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<testing::FakeSenderFactory> senders_ =
      std::make_shared<testing::FakeSenderFactory>();
  std::atomic<int> listings_{0};
};

TEST_F(ACSPServersTest, BusySecondPortFailsStartAndClosesTheFirstSocket) {
  FakeServer server;
  const int first = FreePort();
  auto busy = acsp::UdpSocket::Listen(0);
  ASSERT_TRUE(busy);
  const int second = (*busy)->LocalAddress().Port;
  auto rt = Make({{.Name = "a", .ListenUDPPort = first, .ServerAddress = server.Address()},
                  {.Name = "b", .ListenUDPPort = second, .ServerAddress = server.Address()}});

  auto started = rt->Start(ctx_);

  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Message().starts_with(fmt::format("acsp: listen {}: ", second)))
      << started.error().Message();
  EXPECT_TRUE(CanBind(first)) << "the first server's socket must be closed";
  EXPECT_EQ(listings_, 0) << "the monitor must not run";
  rt->Stop();
}

TEST_F(ACSPServersTest, UnresolvableAddressFailsStartAndClosesItsSocket) {
  const int port = FreePort();
  auto rt = Make({{.Name = "a", .ListenUDPPort = port, .ServerAddress = "127.0.0.1"}});

  auto started = rt->Start(ctx_);

  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().Message().starts_with(R"(acsp: resolve server address "127.0.0.1": )"))
      << started.error().Message();
  EXPECT_TRUE(CanBind(port));
}

TEST_F(ACSPServersTest, PortOutOfRangeFailsWithTheListenMessage) {
  auto rt = Make({{.Name = "a", .ListenUDPPort = 70000, .ServerAddress = "127.0.0.1:1"}});
  auto started = rt->Start(ctx_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "acsp: listen 70000: port out of range");
}

TEST_F(ACSPServersTest, ServerWithoutSourceIDIsNamedAfterItsName) {
  FakeServer server;
  auto rt = Make({{.Name = "club", .ListenUDPPort = 0, .ServerAddress = server.Address()}});
  ASSERT_TRUE(rt->Start(ctx_));

  const auto listed = rt->Monitor().GetInstances();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].SourceID, "ac_dedicated:club");
  EXPECT_EQ(listed[0].Game, "ac_dedicated");
  EXPECT_EQ(listed[0].PID, 0u);
  EXPECT_NE(senders_->For("ac_dedicated:club"), nullptr);
  EXPECT_EQ(rt->Readiness(10s).Instances.at(0).Connector, "ac_dedicated");
}

TEST_F(ACSPServersTest, ConfiguredSourceIDWins) {
  FakeServer server;
  auto rt = Make({{.Name = "club",
                   .ListenUDPPort = 0,
                   .ServerAddress = server.Address(),
                   .SourceID = "paddock-1"}});
  ASSERT_TRUE(rt->Start(ctx_));
  EXPECT_EQ(rt->Monitor().GetInstances().at(0).SourceID, "paddock-1");
}

struct RequestCase {
  std::string name;
  base::Duration realtimeInterval;
  int carInfoSlots;
  int wantIntervalMs;
  int wantCarInfoRequests;
  // Test names show the case, not its bytes.
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class ACSPRequests : public ACSPServersTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ACSPRequests, UnsetValuesKeepTheConnectorsDefaults) {
  const RequestCase& c = GetParam();
  FakeServer server;
  auto rt = Make({{.Name = "club",
                   .ListenUDPPort = 0,
                   .ServerAddress = server.Address(),
                   .RealtimeInterval = c.realtimeInterval,
                   .CarInfoSlots = c.carInfoSlots}});
  ASSERT_TRUE(rt->Start(ctx_));

  int intervalMs = -1;
  int carInfo = 0;
  for (const Bytes& d : server.Drain()) {
    if (d.size() == 3 && d[0] == acsp::kRealtimePosInterval) intervalMs = d[1] | (d[2] << 8);
    if (!d.empty() && d[0] == acsp::kGetCarInfo) ++carInfo;
  }
  EXPECT_EQ(intervalMs, c.wantIntervalMs);
  EXPECT_EQ(carInfo, c.wantCarInfoRequests);
}

INSTANTIATE_TEST_SUITE_P(Settings, ACSPRequests,
                         ::testing::Values(RequestCase{"Defaults", 0ms, 0, 100, 64},
                                           RequestCase{"NegativeKeepsDefaults", -5ms, -1, 100, 64},
                                           RequestCase{"Configured", 250ms, 2, 250, 2}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(ACSPServersTest, StopClosesTheSocketsSoANewRuntimeCanBindThem) {
  FakeServer server;
  const int port = FreePort();
  const std::vector<ACSPInstance> servers{
      {.Name = "club", .ListenUDPPort = port, .ServerAddress = server.Address()}};
  auto first = Make(servers);
  ASSERT_TRUE(first->Start(ctx_));
  EXPECT_FALSE(CanBind(port));
  first->Stop();

  auto second = Make(servers);
  EXPECT_TRUE(second->Start(ctx_));
}

}  // namespace
}  // namespace stintra::runtime
