#include "connectors/acsp/connector.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "simfeed/acserver_publisher.h"

namespace stintra::connectors::acsp {
namespace {

using namespace std::chrono_literals;
namespace wire = simfeed::acsp;
using Bytes = std::vector<std::uint8_t>;

UdpAddress Loopback(std::uint16_t port) {
  return UdpAddress{.IP = {127, 0, 0, 1}, .IsV6 = false, .Port = port};
}

std::unique_ptr<UdpSocket> BindLoopback() {
  auto socket = UdpSocket::Bind(Loopback(0));
  EXPECT_TRUE(socket) << socket.error().Message();
  return socket ? std::move(*socket) : nullptr;
}

// A session datagram body with only these fields set.
wire::SessionInfo Session(std::string server_name, std::string track = "") {
  wire::SessionInfo s;
  s.server_name = std::move(server_name);
  s.track = std::move(track);
  return s;
}

// Datagrams that reach `socket` within a second, until none comes.
std::vector<Bytes> Drain(DatagramEndpoint& socket, base::Duration wait = 1s) {
  std::vector<Bytes> got;
  std::array<std::uint8_t, 1500> buffer;
  for (;;) {
    auto r = socket.ReadFrom(buffer, wait);
    if (!r) return got;
    got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->Size));
  }
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A joined thread can still be counted for a moment while the kernel reaps it.
bool ThreadsDownTo(int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ThreadCount() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A connector on loopback, its plug-in socket, and a socket standing in for the server.
struct Fixture {
  explicit Fixture(int slots = 2) {
    server = BindLoopback();
    plugin = BindLoopback();
    connector = NewConnector(clock, {WithListener(plugin), WithRemoteAddr(server->LocalAddress()),
                                     WithCarInfoSlots(slots)});
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  ~Fixture() { cancel(); }

  void Send(const Bytes& datagram, UdpSocket* from = nullptr) {
    ASSERT_TRUE((from ? from : server.get())->WriteTo(datagram, plugin->LocalAddress()));
  }
  // Lets both emit loops tick once and waits until they are back waiting.
  void Emit() {
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
    clock.Advance(100ms);
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
  }

  base::ManualClock clock;
  std::unique_ptr<UdpSocket> server;
  std::shared_ptr<UdpSocket> plugin;
  std::unique_ptr<Connector> connector;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
};

// Emits until `done` holds for the latest records received, or ten seconds have passed: the
// receive loop absorbs the datagrams on its own thread.
template <typename Done>
bool EmitUntil(Fixture& f, const SessionStream& sessions, const TelemetryStream& telemetry,
               Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<model::Session> session;
  std::optional<TelemetryBatch> batch;
  while (std::chrono::steady_clock::now() < deadline) {
    f.Emit();
    while (auto s = sessions->TryRecv())
      session = std::move(s);
    while (auto t = telemetry->TryRecv())
      batch = std::move(t);
    if (done(session, batch)) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(AcspConnectorTest, StartUpAsksTheServerOnce) {
  Fixture f(/*slots=*/2);
  ASSERT_TRUE(f.connector->ListenSession(f.ctx));
  EXPECT_EQ(Drain(*f.server),
            (std::vector<Bytes>{{204, 0xFF, 0xFF}, {200, 100, 0}, {201, 0}, {201, 1}}));
  // A second call gets its own emit loop but asks nothing again.
  ASSERT_TRUE(f.connector->ListenTelemetry(f.ctx));
  ASSERT_TRUE(f.connector->ListenSession(f.ctx));
  EXPECT_TRUE(Drain(*f.server, 300ms).empty());
}

TEST(AcspConnectorTest, MissingEndpointOrAddressFailsEveryCall) {
  base::ManualClock clock;
  std::shared_ptr<UdpSocket> plugin = BindLoopback();
  const auto ctx = base::Context::Background();
  struct Case {
    std::unique_ptr<Connector> connector;
    const char* want;
  };
  Case cases[] = {
      {NewConnector(clock, {WithRemoteAddr(Loopback(9600))}),
       "acsp: WithListener required (UDP port not configured)"},
      {NewConnector(clock, {WithListener(plugin)}),
       "acsp: WithRemoteAddr required (server UDP address not configured)"},
  };
  for (Case& c : cases) {
    for (int i = 0; i < 2; ++i) {
      auto telemetry = c.connector->ListenTelemetry(ctx);
      ASSERT_FALSE(telemetry);
      EXPECT_EQ(telemetry.error().Message(), c.want);
      auto session = c.connector->ListenSession(ctx);
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().Message(), c.want);
    }
  }
}

// An endpoint whose writes fail until told otherwise, that records what was written and which
// threads read from it; nothing ever arrives.
class FakeEndpoint final : public DatagramEndpoint {
 public:
  base::Status WriteTo(std::span<const std::uint8_t> datagram, const UdpAddress&) override {
    std::lock_guard lock(mu_);
    if (failing_) return base::Fail("write udp: network is unreachable");
    written_.emplace_back(datagram.begin(), datagram.end());
    return {};
  }
  base::Result<Received> ReadFrom(std::span<std::uint8_t>, base::Duration timeout) override {
    std::unique_lock lock(mu_);
    readers_.insert(std::this_thread::get_id());
    changed_.notify_all();
    changed_.wait_for(lock, timeout, [] { return false; });
    return base::Fail(kErrTimeout);
  }
  void SetFailing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  std::vector<Bytes> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Threads that have read; waits (bounded) for the first.
  std::size_t Readers() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return !readers_.empty(); });
    return readers_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool failing_ = false;
  std::vector<Bytes> written_;
  std::set<std::thread::id> readers_;
};

TEST(AcspConnectorTest, StartUpRequestsFollowTheOptions) {
  base::ManualClock clock;
  auto endpoint = std::make_shared<FakeEndpoint>();
  auto connector = NewConnector(clock, {WithListener(endpoint), WithRemoteAddr(Loopback(9600)),
                                        WithRealtimeInterval(250ms), WithCarInfoSlots(1000)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(connector->ListenTelemetry(ctx));
  const std::vector<Bytes> got = endpoint->Written();
  ASSERT_EQ(got.size(), 2U + 256U);  // one request per possible car id, each once
  EXPECT_EQ(got[1], (Bytes{200, 250, 0}));
  EXPECT_EQ(got.back(), (Bytes{201, 255}));
  cancel();
}

TEST(AcspConnectorTest, AFailedStartUpIsRetriedByTheNextCall) {
  base::ManualClock clock;
  auto endpoint = std::make_shared<FakeEndpoint>();
  endpoint->SetFailing(true);
  auto connector = NewConnector(
      clock, {WithListener(endpoint), WithRemoteAddr(Loopback(9600)), WithCarInfoSlots(1)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto failed = connector->ListenSession(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "write udp: network is unreachable");
  endpoint->SetFailing(false);
  ASSERT_TRUE(connector->ListenSession(ctx));
  ASSERT_TRUE(connector->ListenTelemetry(ctx));
  EXPECT_EQ(endpoint->Written(), (std::vector<Bytes>{{204, 0xFF, 0xFF}, {200, 100, 0}, {201, 0}}));
  EXPECT_EQ(endpoint->Readers(), 1U);  // one receive loop, started by the first call
  cancel();
}

TEST(AcspConnectorTest, ConcurrentFirstCallsStartOnce) {
  for (int round = 0; round < 10; ++round) {
    base::ManualClock clock;
    auto endpoint = std::make_shared<FakeEndpoint>();
    auto connector = NewConnector(
        clock, {WithListener(endpoint), WithRemoteAddr(Loopback(9600)), WithCarInfoSlots(3)});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::barrier start(2);
    bool telemetry_ok = false;
    bool session_ok = false;
    std::thread a([&, c = ctx] {
      start.arrive_and_wait();
      telemetry_ok = connector->ListenTelemetry(c).has_value();
    });
    std::thread b([&, c = ctx] {
      start.arrive_and_wait();
      session_ok = connector->ListenSession(c).has_value();
    });
    a.join();
    b.join();
    EXPECT_TRUE(telemetry_ok && session_ok);
    EXPECT_EQ(endpoint->Written().size(), 5U);
    EXPECT_EQ(endpoint->Readers(), 1U);
    cancel();
  }
}

TEST(AcspConnectorTest, SilentUntilTheServerDescribesItsSession) {
  Fixture f;
  auto sessions = *f.connector->ListenSession(f.ctx);
  auto telemetry = *f.connector->ListenTelemetry(f.ctx);
  Drain(*f.server, 100ms);
  f.Send(wire::EncodeConnection(false, {"Ann", "7656", 0, "ks_mx5", "red"}));
  f.Send(wire::EncodeCarUpdate({.car_id = 0, .pos = {1, 2, 3}}));
  // A session from another address is not the server's.
  auto stranger = BindLoopback();
  f.Send(wire::EncodeSession(wire::kNewSession, Session("Imposter")), stranger.get());
  for (int i = 0; i < 5; ++i) {
    f.Emit();
    EXPECT_FALSE(sessions->TryRecv());
    EXPECT_FALSE(telemetry->TryRecv());
  }
  f.Send(wire::EncodeSession(wire::kSessionInfo, Session("Club")));
  EXPECT_TRUE(EmitUntil(f, sessions, telemetry, [](const auto& s, const auto& t) {
    return s && s->ServerName == "ac:Club" && s->Drivers.size() == 1 && t && t->size() == 1;
  }));
}

TEST(AcspConnectorTest, ANewSessionEmptiesTheFieldUntilCarsReportAgain) {
  Fixture f;
  auto sessions = *f.connector->ListenSession(f.ctx);
  auto telemetry = *f.connector->ListenTelemetry(f.ctx);
  f.Send(wire::EncodeSession(wire::kNewSession, Session("Club")));
  f.Send(wire::EncodeConnection(false, {"Ann", "7656", 3, "ks_mx5", "red"}));
  f.Send(wire::EncodeCarUpdate({.car_id = 3, .gear = 4}));
  ASSERT_TRUE(EmitUntil(f, sessions, telemetry, [](const auto& s, const auto& t) {
    return s && s->Drivers.size() == 1 && t && t->size() == 1 && t->front().Gear == 4;
  }));
  f.Send(wire::EncodeSession(wire::kNewSession, Session("Club", "spa")));
  ASSERT_TRUE(EmitUntil(f, sessions, telemetry,
                        [](const auto& s, const auto&) { return s && s->TrackName == "spa"; }));
  f.Emit();
  const auto s = sessions->TryRecv();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Drivers.empty());
  EXPECT_FALSE(telemetry->TryRecv());
}

TEST(AcspConnectorTest, CancelEndsTheLoopsWhileAHandOverWaits) {
  const int threads_before = ThreadCount();
  Fixture f;
  auto sessions = *f.connector->ListenSession(f.ctx);
  auto telemetry = *f.connector->ListenTelemetry(f.ctx);
  f.Send(wire::EncodeSession(wire::kNewSession, Session("Club")));
  f.Send(wire::EncodeCarUpdate({.car_id = 1}));
  ASSERT_TRUE(
      EmitUntil(f, sessions, telemetry, [](const auto& s, const auto& t) { return s && t; }));
  // Nobody reads from now on: both buffers fill up and both loops end up waiting to hand over,
  // at which point no loop waits for its ticker any more.
  for (int i = 0; i < 40 && f.clock.BlockUntilWaiters(1, 200ms); ++i)
    f.clock.Advance(100ms);
  EXPECT_EQ(f.clock.Waiters(), 0U);
  f.cancel();
  f.connector->ListenSession(f.ctx);  // the context has ended: nothing new keeps running
  EXPECT_TRUE(ThreadsDownTo(threads_before));
}

TEST(AcspConnectorTest, NoThreadOutlivesTheConnector) {
  const int threads_before = ThreadCount();
  Fixture f;
  ASSERT_TRUE(f.connector->ListenSession(base::Context::Background()));
  ASSERT_TRUE(f.connector->ListenTelemetry(base::Context::Background()));
  EXPECT_GT(ThreadCount(), threads_before);  // the receive loop and two emit loops
  f.connector.reset();
  EXPECT_TRUE(ThreadsDownTo(threads_before));
}

// The connector against the emulated server: session, drivers, car updates and laps.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simfeed::FeedOptions options;
    options.race.cars = kCars;
    options.race.seed = 9;
    options.race.laps = 3;
    options.clock = &server_clock;
    simfeed::AcServerOptions server;
    server.port = 0;
    auto created = simfeed::AcServerPublisher::Create(options, server);
    ASSERT_TRUE(created) << created.error().Message();
    emulator = std::move(*created);
    f.plugin = BindLoopback();
    f.connector = NewConnector(
        f.clock, {WithListener(f.plugin), WithRemoteAddr(Loopback(emulator->Local().port)),
                  WithSourceID("ac_dedicated:club")});
    sessions = *f.connector->ListenSession(f.ctx);
    telemetry = *f.connector->ListenTelemetry(f.ctx);
  }

  // Steps the emulator (answering requests, sending what is due) and emits until `done`.
  // Answers the start-up requests; the second step sends car updates again, after the
  // announcement of the session that reset them.
  template <typename Done>
  bool Start(Done done) {
    emulator->Step(0ms);
    emulator->Step(100ms);
    return EmitUntil(f, sessions, telemetry, done);
  }

  static constexpr int kCars = 4;
  base::ManualClock server_clock;
  std::unique_ptr<simfeed::AcServerPublisher> emulator;
  Fixture f;
  SessionStream sessions;
  TelemetryStream telemetry;
};

TEST_F(EmulatorTest, SessionAndCarsMatchTheEmulator) {
  model::Session session;
  TelemetryBatch batch;
  ASSERT_TRUE(Start([&](const auto& s, const auto& t) {
    if (s) session = *s;
    if (t) batch = *t;
    return session.Drivers.size() == kCars && batch.size() == kCars;
  }));
  const wire::SessionInfo race = emulator->Session(2);
  EXPECT_EQ(session.SourceID, "ac_dedicated:club");
  EXPECT_EQ(session.ServerName, "ac:Simfeed AC Server");
  EXPECT_EQ(session.Type, model::SessionType::kRace);
  EXPECT_EQ(session.TrackName, "simfeed_ring");
  EXPECT_EQ(session.TrackLayoutName, "gp");
  EXPECT_EQ(session.MaxLaps, race.laps);
  EXPECT_EQ(session.AmbientTemp, race.ambient_temp);
  EXPECT_EQ(session.NumPlayers, kCars);
  ASSERT_NE(session.ACDedicated(), nullptr);
  EXPECT_EQ(session.ACDedicated()->SessionIndex, 2U);
  EXPECT_EQ(session.ACDedicated()->SessionCount, 3U);
  EXPECT_EQ(session.ACDedicated()->ProtocolVersion, 4U);
  EXPECT_EQ(session.ACDedicated()->WeatherGraphics, race.weather_graphics);
  const auto& entrants = emulator->Model().Entrants();
  for (int i = 0; i < kCars; ++i) {
    const model::Driver& d = session.Drivers[static_cast<std::size_t>(i)];
    EXPECT_EQ(d.ID, i);
    EXPECT_EQ(d.Name, entrants[static_cast<std::size_t>(i)].name);
    EXPECT_EQ(d.VehicleName, entrants[static_cast<std::size_t>(i)].model);
  }

  // Car updates arrive at the interval the connector asked for: step once more and compare the
  // samples with the model at that moment.
  const simfeed::RaceSnapshot truth = [&] {
    emulator->Step(100ms);
    return emulator->Truth();
  }();
  ASSERT_TRUE(EmitUntil(f, sessions, telemetry, [&](const auto&, const auto& t) {
    return t && t->size() == kCars &&
           t->front().Position.X == static_cast<float>(truth.cars[0].pos.x);
  }));
  f.Emit();
  const auto latest = telemetry->TryRecv();
  ASSERT_TRUE(latest);
  for (int i = 0; i < kCars; ++i) {
    const model::Telemetry& t = (*latest)[static_cast<std::size_t>(i)];
    const simfeed::CarSample& car = truth.cars[static_cast<std::size_t>(i)];
    EXPECT_EQ(t.DriverID, static_cast<std::uint64_t>(i));
    EXPECT_EQ(t.VehicleName, entrants[static_cast<std::size_t>(i)].model);
    EXPECT_EQ(t.Position.Z, static_cast<float>(car.pos.z));
    EXPECT_EQ(t.LocalVelocity.X, static_cast<float>(car.velocity.x));
    EXPECT_EQ(t.Gear, car.gear + 1);
    EXPECT_EQ(t.EngineRPM, std::lround(car.rpm));
  }
}

TEST_F(EmulatorTest, CompletedLapsReachTheDrivers) {
  ASSERT_TRUE(Start([](const auto& s, const auto&) { return s && !s->Drivers.empty(); }));
  for (int i = 0; i < 400 && !emulator->LastStamp("lap_completed"); ++i)
    emulator->Step(1s);
  ASSERT_TRUE(emulator->LastStamp("lap_completed"));
  const int car = emulator->LastStamp("lap_completed")->car;
  const simfeed::CarTiming timing = emulator->Truth().timing[static_cast<std::size_t>(car)];
  ASSERT_EQ(timing.laps, 1);
  model::Driver driver;
  ASSERT_TRUE(EmitUntil(f, sessions, telemetry, [&](const auto& s, const auto&) {
    if (!s) return false;
    for (const model::Driver& d : s->Drivers) {
      if (d.ID == car) driver = d;
    }
    return driver.TotalLaps == 1;
  }));
  EXPECT_DOUBLE_EQ(driver.BestLapTime, std::llround(timing.best_lap * 1000) / 1000.0);
}

}  // namespace
}  // namespace stintra::connectors::acsp
