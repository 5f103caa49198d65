// The sender's connection lifecycle without an ingest service: back-off and throttled logging
// on a ManualClock, the server-name gate against a bare loopback listener, the name rules.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "ingest/sender.h"
#include "ingest/testing/records.h"

namespace stintra::ingest {
namespace {

using std::chrono::seconds;

TEST(SenderLifecycleTest, EmptyEndpointBacksOffAndThrottlesItsLog) {
  base::log::Capture capture;
  base::ManualClock clock;
  auto sender = NewIngestSender("", "key", clock, {WithInsecure()});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { ASSERT_TRUE(sender->Run(c)); });
  for (auto delay : {seconds(1), seconds(2), seconds(4), seconds(8), seconds(10), seconds(10)}) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(delay);
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the attempt at 35 s has logged and waits
  cancel();
  run.join();
  EXPECT_EQ(capture.Matching("ingest connect failed"),
            (std::vector<std::string>{
                "ingest connect failed; retrying in 1s: ingest endpoint not set",
                "ingest connect failed; retrying in 10s: ingest endpoint not set (suppressed 5 "
                "similar failures)",
            }));
  EXPECT_TRUE(capture.Matching("connected").empty());
}

// A loopback TCP listener that accepts nothing: enough for the reachability probe.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One Run at a time: a second Run while the first still connects fails at once, and the first
// one's context stays the one that ends the sender.
TEST(SenderLifecycleTest, ASecondRunWhileTheFirstConnectsFails) {
  base::ManualClock clock;
  auto sender = NewIngestSender("", "key", clock, {WithInsecure()});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread first([&, c = ctx] { ASSERT_TRUE(sender->Run(c)); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the first Run waits to try again
  const auto second = sender->Run(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "ingest sender: already running");
  cancel();
  first.join();
  sender->WaitStopped();
}

// A retired sender with no lap to deliver stops at once, even while it waits for a server name.
TEST(SenderLifecycleTest, RetiringWithNothingToDeliverStops) {
  Listener listener;
  auto sender = NewIngestSender(listener.Endpoint(), "key", base::SystemClock(), {WithInsecure()});
  sender->SendTelemetry(testing::Sample(1));
  base::log::Capture capture;
  std::thread run([&] { ASSERT_TRUE(sender->Run(base::Context::Background())); });
  ASSERT_TRUE(
      testing::WaitForLine(capture, "waiting for server name before opening ingest streams"));
  sender->Retire();
  run.join();
  sender->WaitStopped();
  EXPECT_EQ(sender->QueuedTelemetry(), 0u);
  sender->SendTelemetry(testing::Sample(2));
  EXPECT_EQ(sender->QueuedTelemetry(), 0u) << "a removed instance's telemetry is dropped";
}

// A retired sender that cannot reach the service gives up after its limit when its laps are in
// its spool (a later run sends them), and keeps trying while a lap lives in memory only.
TEST(SenderLifecycleTest, ARetiredSenderGivesUpOnlyWithItsLapsOnDisk) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("retired-spool-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  for (const bool spooled : {true, false}) {
    SCOPED_TRACE(spooled ? "laps in the spool" : "laps in memory only");
    base::log::Capture capture;
    base::ManualClock clock;
    std::vector<SenderOption> options{WithInsecure()};
    if (spooled) options.push_back(WithLapSpool(dir.string()));
    auto sender = NewIngestSender("", "key", clock, options);
    sender->SendSession(testing::Session("Srv"));
    sender->SendLapFrame(testing::Lap(7, 1));
    ASSERT_TRUE(testing::WaitUntil([&] { return sender->QueuedLapFrames() == 1; }));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> stopped{false};
    std::thread run([&, c = ctx] {
      ASSERT_TRUE(sender->Run(c));
      stopped = true;
    });
    sender->Retire();
    // Connection attempts until a minute past the limit, or until it stops.
    for (auto advanced = seconds(0);
         !stopped && advanced < IngestSender::kRetiredDeliveryLimit + seconds(60);) {
      if (clock.BlockUntilWaiters(1, std::chrono::milliseconds(200))) {
        clock.Advance(seconds(10));
        advanced += seconds(10);
      }
    }
    if (spooled) {
      const bool gaveUp = testing::WaitUntil([&] { return stopped.load(); });
      cancel();
      run.join();
      EXPECT_TRUE(gaveUp);
      EXPECT_EQ(capture.Matching("retired sender stops").size(), 1u);
      sender.reset();
      auto spool = LapSpool::Open(dir.string(), "Srv");
      ASSERT_TRUE(spool);
      EXPECT_EQ((*spool)->TakeReplay().size(), 1u) << "the lap waits on disk";
    } else {
      EXPECT_TRUE(clock.BlockUntilWaiters(1)) << "it gave up a lap held in memory";
      cancel();
      run.join();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(SenderLifecycleTest, WaitsAtTheGateUntilCancelledWithBoundedBuffers) {
  base::log::Capture capture;
  Listener listener;
  auto sender = NewIngestSender(listener.Endpoint(), "key", base::SystemClock(), {WithInsecure()});
  for (int i = 0; i < 4100; ++i)
    sender->SendTelemetry(testing::Sample(1));
  for (int i = 0; i < 150; ++i)
    sender->SendSession(testing::Session(""));  // no name: no gate
  EXPECT_EQ(sender->QueuedTelemetry(), kTelemetryBufferCapacity);
  EXPECT_EQ(sender->QueuedSessions(), kSessionBufferCapacity);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { ASSERT_TRUE(sender->Run(c)); });
  ASSERT_TRUE(
      testing::WaitForLine(capture, "waiting for server name before opening ingest streams"));
  cancel();
  run.join();
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "init clients",
                                 "waiting for server name before opening ingest streams",
                                 "failed to init clients: context canceled",
                             }));
}

// A tick is queued by reference, not copied; the oldest samples still drop one by one, and a
// tick whose samples have all dropped is let go.
TEST(SenderLifecycleTest, TicksAreQueuedByReferenceAndTheOldestSamplesDrop) {
  auto sender = NewIngestSender("127.0.0.1:1", "key", base::SystemClock(), {WithInsecure()});
  const auto tickOf = [](std::size_t cars) {
    return std::make_shared<const std::vector<model::Telemetry>>(cars, testing::Sample(1));
  };
  const model::TelemetryTick first = tickOf(100);
  sender->SendTelemetryTick(first);
  EXPECT_EQ(sender->QueuedTelemetry(), 100u);
  EXPECT_EQ(first.use_count(), 101) << "one reference per queued sample, no copies";

  const model::TelemetryTick second = tickOf(kTelemetryBufferCapacity - 50);
  sender->SendTelemetryTick(second);  // the first 50 of the first tick drop
  EXPECT_EQ(sender->QueuedTelemetry(), kTelemetryBufferCapacity);
  EXPECT_EQ(first.use_count(), 51);

  sender->SendTelemetryTick(tickOf(50));  // the rest of the first tick drops
  EXPECT_EQ(sender->QueuedTelemetry(), kTelemetryBufferCapacity);
  EXPECT_EQ(first.use_count(), 1) << "a wholly dropped tick is released";
  EXPECT_EQ(second.use_count(), static_cast<long>(kTelemetryBufferCapacity - 50) + 1);
}

TEST(SenderLifecycleTest, NamesAreReplacedOnlyByOtherNonEmptyNames) {
  base::log::Capture capture;
  auto sender = NewIngestSender("127.0.0.1:1", "key", base::SystemClock(), {WithInsecure()});
  const struct {
    bool connector;  // else server name
    const char* name;
    const char* logged;  // nullptr: nothing
  } steps[] = {
      {false, "", nullptr},
      {false, "Alpha", nullptr},  // the first name only opens the gate
      {false, "Alpha", nullptr},
      {false, "", nullptr},
      {false, "Be\"ta", "server_name changed \"Alpha\" -> \"Be\\\"ta\"; reconnecting streams"},
      {true, "rf2", nullptr},
      {true, "rf2", nullptr},
      {true, "", nullptr},
      {true, "iracing", "connector changed \"rf2\" -> \"iracing\"; reconnecting streams"},
  };
  for (const auto& s : steps) {
    capture.Clear();
    if (s.connector) {
      sender->SetConnector(s.name);
    } else {
      sender->SetServerName(s.name);
    }
    const auto want = s.logged ? std::vector<std::string>{s.logged} : std::vector<std::string>{};
    EXPECT_EQ(capture.Lines(), want) << s.name;
  }
}

}  // namespace
}  // namespace stintra::ingest
