#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ingest/auth_probe.h"
#include "monitor/test_support.h"
#include "runtime/ingest_sender_factory.h"
#include "runtime/test_fakes.h"

namespace stintra::runtime {
namespace {

using namespace std::chrono_literals;
using monitor::testing::FakeConnector;
using testing::FakeSenderFactory;

base::Status ProbeOK(const base::Context&, const IngestConfig&, const std::string&) {
  return {};
}

// A monitor that finds the processes the test lists, each read by the test's connector.
class RuntimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> Make(AuthProbeFunc probe = ProbeOK) {
    monitor::MonitorOptions m;
    m.listProcesses = [this](const std::vector<std::string>&) {
      std::lock_guard lock(mu_);
      ++listings_;
      return base::Result<syscalls::ProcessesByName>(processes_);
    };
    m.newConnector = [this](monitor::Game, std::uint32_t) { return connector_; };
    Config config;
    config.APIKey = "key";
    config.Ingest.URL = "127.0.0.1:1";
    auto made = Runtime::New({WithSenderFactory(senders_), WithAuthProbe(std::move(probe)),
                              WithClock(clock_), WithMonitorOptions(m)},
                             config);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  void SetProcesses(syscalls::ProcessesByName processes) {
    std::lock_guard lock(mu_);
    processes_ = std::move(processes);
  }
  int Listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }

  // Hands a session to the instance's listener; true once it was taken.
  bool Publish(model::Session session) {
    return connector_->session().Send(ctx_, std::move(session));
  }

  base::ManualClock clock_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<FakeSenderFactory> senders_ = std::make_shared<FakeSenderFactory>();
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::mutex mu_;
  syscalls::ProcessesByName processes_{{"acs.exe", {100}}};
  int listings_ = 0;
};

TEST(RuntimeNew, WithoutSenderFactoryOrClockFails) {
  base::ManualClock clock;
  const struct {
    std::vector<Option> options;
    const char* want;
  } cases[] = {
      {{}, "runtime: SenderFactory required"},
      {{WithClock(clock)}, "runtime: SenderFactory required"},
      {{WithSenderFactory(std::make_shared<FakeSenderFactory>())}, "runtime: Clock required"},
  };
  for (const auto& c : cases) {
    auto made = Runtime::New(c.options, Config{});
    ASSERT_FALSE(made) << c.want;
    EXPECT_EQ(made.error().Message(), c.want);
  }
}

// A factory no runtime has given its clock makes no sender, rather than one on the real clock.
TEST(IngestSenderFactoryTest, WithoutAClockMakesNoSender) {
  IngestConfig ingest;
  ingest.URL = "127.0.0.1:1";
  ingest.TLS = false;
  IngestSenderFactory factory("test", ingest, "key");
  EXPECT_EQ(factory.NewSender(base::Context::Background(), "ac:1"), nullptr);
  factory.Wait();
}

TEST_F(RuntimeTest, InstanceThatSentNothingIsAttachedAndReady) {
  auto rt = Make();
  ASSERT_TRUE(rt->Start(ctx_));

  const Readiness r = rt->Readiness(10s);
  ASSERT_EQ(r.Instances.size(), 1u);
  EXPECT_EQ(r.Instances[0], (InstanceReadiness{"ac:100", "ac", "attached", std::nullopt}));
  EXPECT_TRUE(r.Ready);
}

TEST_F(RuntimeTest, InstanceWithElevenSecondOldRecordIsStale) {
  auto rt = Make();
  ASSERT_TRUE(rt->Start(ctx_));
  ASSERT_TRUE(Publish(model::Session{.ServerName = "s1"}));
  ASSERT_TRUE(senders_->For("ac:100")->WaitForSessions(1));
  EXPECT_EQ(rt->Readiness(10s).Instances[0].State, "sending");

  clock_.Advance(11s);

  const Readiness r = rt->Readiness(10s);
  EXPECT_EQ(r.Instances[0].State, "stale");
  EXPECT_DOUBLE_EQ(*r.Instances[0].LastSendAgeS, 11.0);
  EXPECT_FALSE(r.Ready);
}

TEST_F(RuntimeTest, NoInstanceIsNotReady) {
  SetProcesses({});
  auto rt = Make();
  ASSERT_TRUE(rt->Start(ctx_));
  const Readiness r = rt->Readiness(10s);
  EXPECT_FALSE(r.Ready);
  EXPECT_TRUE(r.Instances.empty());
}

TEST_F(RuntimeTest, SessionConnectorIsSetOnlyWhenNotEmpty) {
  auto rt = Make();
  ASSERT_TRUE(rt->Start(ctx_));
  ASSERT_TRUE(Publish(model::Session{.ServerName = "s1"}));
  ASSERT_TRUE(Publish(model::Session{.ServerName = "s1", .Connector = "ac"}));
  auto sender = senders_->For("ac:100");
  ASSERT_TRUE(sender->WaitForSessions(2));
  EXPECT_EQ(sender->Connectors(), std::vector<std::string>{"ac"});
}

TEST_F(RuntimeTest, RecordsReachSenderAndLapFrameEmitter) {
  auto rt = Make();
  ASSERT_TRUE(rt->Start(ctx_));
  model::Driver d{.ID = 3, .Name = "A", .TotalLaps = 5};
  ASSERT_TRUE(Publish(model::Session{.ServerName = "s1", .Drivers = {d}}));
  d.TotalLaps = 6;
  d.LastLapTime = 92.3456;
  ASSERT_TRUE(Publish(model::Session{.ServerName = "s1", .Drivers = {d}}));
  ASSERT_TRUE(connector_->telemetry().Send(ctx_, {model::Telemetry{.DriverID = 3}}));
  auto sender = senders_->For("ac:100");
  ASSERT_TRUE(sender->WaitForSessions(2));
  ASSERT_TRUE(sender->WaitForTelemetry(1));
  // The emitter comes after the sender handler in the group: the lap follows the session.
  ASSERT_TRUE(sender->WaitForLaps(1));
  ASSERT_EQ(sender->Laps().size(), 1u);
  EXPECT_EQ(sender->Laps()[0]->lap_number(), 6u);
  EXPECT_EQ(sender->Laps()[0]->lap_time_ms(), 92346u);
}

TEST_F(RuntimeTest, ReadinessEntryDisappearsAtTheStatusChangeThatRemovesTheInstance) {
  auto rt = Make();
  ASSERT_TRUE(rt->Start(ctx_));
  ASSERT_EQ(rt->Readiness(10s).Instances.size(), 1u);

  std::mutex seen_mu;
  std::vector<std::size_t> seen;  // readiness entries when each change fired
  rt->Monitor().AddOnInstancesChanged([&](const std::vector<monitor::InstanceStatus>& listed) {
    if (!listed.empty()) return;
    std::lock_guard lock(seen_mu);
    seen.push_back(rt->Readiness(10s).Instances.size());
  });
  SetProcesses({});
  ASSERT_TRUE(rt->Monitor().DiscoverInstances(ctx_));

  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen, std::vector<std::size_t>{0});
}

struct ProbeCase {
  std::string name;
  std::optional<base::Error> probeError;
  bool startFails;
  // Test names show the case, not its bytes.
  friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
};

class RuntimeProbe : public RuntimeTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(RuntimeProbe, OnlyARejectedKeyStopsStart) {
  const ProbeCase& c = GetParam();
  auto rt = Make([&](const base::Context&, const IngestConfig& ingest,
                     const std::string& key) -> base::Status {
    EXPECT_EQ(ingest.URL, "127.0.0.1:1");
    EXPECT_EQ(key, "key");
    if (c.probeError) return base::Fail(*c.probeError);
    return {};
  });

  auto started = rt->Start(ctx_);

  EXPECT_EQ(!started, c.startFails);
  if (c.startFails) {
    EXPECT_TRUE(started.error().Is(ingest::kErrIngestAuthRejected));
    EXPECT_EQ(started.error().Message(), "auth probe: " + c.probeError->Message());
    EXPECT_EQ(Listings(), 0) << "nothing may start after a rejected key";
    EXPECT_TRUE(rt->Readiness(10s).Instances.empty());
  } else {
    EXPECT_EQ(Listings(), 1);
  }
}

base::Error Rejected(std::string why) {
  return base::Error::WrapMessage(std::string(ingest::kErrIngestAuthRejected.text) + ": " + why,
                                  base::Error::Of(ingest::kErrIngestAuthRejected));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RuntimeProbe,
    ::testing::Values(ProbeCase{"Accepted", std::nullopt, false},
                      ProbeCase{"PermissionDenied", Rejected("permission denied"), true},
                      ProbeCase{"Unauthenticated", Rejected("invalid api key"), true},
                      ProbeCase{"RejectedThroughWrapping",
                                base::Error::Wrap("probe", Rejected("invalid api key")), true},
                      ProbeCase{"TimedOut", base::Error::Of(base::kErrDeadlineExceeded), false},
                      ProbeCase{"Unreachable",
                                base::Error("dial tcp 127.0.0.1:1: connection refused"), false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(RuntimeTest, StartsOnlyOnce) {
  auto rt = Make();
  ASSERT_TRUE(rt->Start(ctx_));
  EXPECT_EQ(rt->Start(ctx_).error().Message(), "runtime: already started");
  rt->Stop();
  EXPECT_EQ(rt->Start(ctx_).error().Message(), "runtime: stopped");
  rt->Stop();  // a second Stop does nothing
}

TEST_F(RuntimeTest, StopEndsTheConnectorsWork) {
  auto rt = Make();
  ASSERT_TRUE(rt->Start(ctx_));
  ASSERT_TRUE(Publish(model::Session{.ServerName = "s1"}));
  rt->Stop();
  EXPECT_TRUE(connector_->WorkEnded());
}

}  // namespace
}  // namespace stintra::runtime
