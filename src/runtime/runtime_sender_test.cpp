// The runtime against the dev server: it owns its senders, so a lap completed while the service
// was away still arrives after its simulator has gone, and the sender goes away after it; and a
// Stop while Start waits on the auth probe ends the start cleanly.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>

#include "connect/testing/dev_server.h"
#include "ingest/auth_probe.h"
#include "ingest/lap_spools.h"
#include "ingest/testing/records.h"
#include "monitor/test_support.h"
#include "runtime/ingest_sender_factory.h"
#include "runtime/runtime.h"
#include "runtime/test_fakes.h"

namespace stintra::runtime {
namespace {

using namespace std::chrono_literals;
using connect::testing::DevServer;
using monitor::testing::FakeConnector;
using nlohmann::json;
using testing::DownTo;
using testing::ThreadCount;

constexpr char kKey[] = "runtime-test-key";
constexpr char kServer[] = "Outage Server";

model::Session SessionWithLaps(int laps) {
  model::Session s;
  s.ServerName = kServer;
  s.TrackName = "Test Ring";
  s.Connector = "ac";
  model::Driver& d = s.Drivers.emplace_back();
  d.ID = 1;
  d.Name = "Ann";
  d.TotalLaps = laps;
  d.LastLapTime = 90.5 + laps;
  return s;
}

// Laps the service holds for `server`.
int LapsReceived(const json& status, std::string_view server = kServer) {
  int n = 0;
  for (const auto& lap : status.value("laps", json::array())) {
    n += lap.value("serverName", "") == server;
  }
  return n;
}

class RuntimeSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DevServer::Script().empty()) GTEST_SKIP() << "ingest dev server not built";
    std::string why;
    server_ = DevServer::Start({"--api-key", kKey}, &why);
    ASSERT_TRUE(server_) << why;
  }

  std::unique_ptr<Runtime> Make(AuthProbeFunc probe, std::string lapSpoolDir = {}) {
    monitor::MonitorOptions m;
    m.listProcesses = [this](const std::vector<std::string>&) {
      std::lock_guard lock(mu_);
      return base::Result<syscalls::ProcessesByName>(processes_);
    };
    m.newConnector = [this](monitor::Game, std::uint32_t) { return connector_; };
    Config config;
    config.APIKey = kKey;
    config.Ingest.URL = server_->Endpoint();
    config.Ingest.TLS = false;
    config.Ingest.LapSpoolDir = std::move(lapSpoolDir);
    auto made = Runtime::New(
        {WithSenderFactory(NewIngestSenderFactory("test", config.Ingest, kKey)),
         WithAuthProbe(std::move(probe)), WithClock(base::SystemClock()), WithMonitorOptions(m)},
        config);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  void SetProcesses(syscalls::ProcessesByName processes) {
    std::lock_guard lock(mu_);
    processes_ = std::move(processes);
  }

  std::optional<DevServer> server_;
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::mutex mu_;
  syscalls::ProcessesByName processes_;
};

TEST_F(RuntimeSenderTest, ALapOfARemovedInstanceArrivesOnceAndItsSenderGoes) {
  auto rt = Make([](const auto&, const auto&, const auto&) { return base::Status(); });
  ASSERT_TRUE(rt);
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(rt->Start(ctx));
  const int idle = ThreadCount();

  SetProcesses({{"acs.exe", {100}}});
  ASSERT_TRUE(rt->Monitor().DiscoverInstances(ctx));
  ASSERT_TRUE(connector_->session().Send(ctx, SessionWithLaps(1)));
  ASSERT_TRUE(server_->WaitFor([](const json& s) { return s["sessions"].contains(kServer); }));

  // The service goes away; a lap is completed; then the simulator exits.
  server_->Control("/control/refuse?drop=1");
  ASSERT_TRUE(connector_->session().Send(ctx, SessionWithLaps(2)));
  SetProcesses({});
  ASSERT_TRUE(rt->Monitor().DiscoverInstances(ctx));
  EXPECT_TRUE(rt->Monitor().GetInstances().empty());

  server_->Control("/control/accept");
  ASSERT_TRUE(server_->WaitFor([](const json& s) { return LapsReceived(s) >= 1; }, 30s))
      << server_->Status().dump();
  EXPECT_TRUE(DownTo(ThreadCount, idle))
      << ThreadCount() << " threads, " << idle << " without the instance";
  // Stopped, the runtime has joined every sender: a duplicate would have arrived by now.
  rt->Stop();
  EXPECT_EQ(LapsReceived(server_->Status()), 1);
}

// Laps a run kept on disk for a server it never saw again (an iRacing subsession ends with the
// run) arrive at the next start, though no simulator serves that name, and exactly once.
TEST_F(RuntimeSenderTest, LapsKeptByAnEarlierRunArriveAtStartWithoutTheirSimulator) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("runtime-kept-laps-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  constexpr char kGone[] = "ir:4711";
  {
    ingest::LapSpools earlierRun(dir.string());
    (void)earlierRun.Select(kGone);
    for (int lap = 1; lap <= 3; ++lap) {
      auto frame = std::make_shared<ingest::v1::LapFrame>();
      frame->set_driver_id(1);
      frame->set_driver_name("Ann");
      frame->set_lap_number(lap);
      earlierRun.Keep(std::move(frame));
    }
  }
  auto rt =
      Make([](const auto&, const auto&, const auto&) { return base::Status(); }, dir.string());
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start(base::Context::Background()));
  ASSERT_TRUE(server_->WaitFor([&](const json& s) { return LapsReceived(s, kGone) >= 3; }, 30s))
      << server_->Status().dump();
  // The laps leave the spool once their confirmation has come back too.
  const fs::path spool = dir / ingest::LapSpool::FileName(kGone);
  EXPECT_TRUE(ingest::testing::WaitUntil([&] { return fs::file_size(spool) == 0; }));
  // Stopped, the runtime has joined every sender: nothing can arrive after this.
  rt->Stop();
  EXPECT_EQ(LapsReceived(server_->Status(), kGone), 3);

  // The emptied spool is tidied away by the next start.
  EXPECT_TRUE(ingest::LapSpools::Recover(dir.string()).empty());
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST_F(RuntimeSenderTest, StopWhileTheProbeIsHeldEndsStartCleanly) {
  std::promise<void> probing;
  auto rt = Make([&](const base::Context& c, const IngestConfig& ingest, const std::string& key) {
    probing.set_value();
    return ingest::DefaultAuthProbe(c, ingest, key);
  });
  ASSERT_TRUE(rt);
  ASSERT_EQ(::kill(server_->Pid(), SIGSTOP), 0);  // the probe's call gets no answer
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{server_->Pid()};
  auto started =
      std::async(std::launch::async, [&] { return rt->Start(base::Context::Background()); });
  probing.get_future().wait();
  const auto stopAt = std::chrono::steady_clock::now();
  rt->Stop();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready) << "Start went on probing";
  const base::Status result = started.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "runtime: stopped while starting");
  EXPECT_TRUE(rt->Monitor().GetInstances().empty());  // still there, and stopped
}

}  // namespace
}  // namespace stintra::runtime
