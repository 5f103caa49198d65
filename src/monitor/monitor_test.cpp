#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connectors/rf2/rf2_connector.h"
#include "monitor/process_table.h"
#include "monitor/test_support.h"

namespace stintra::monitor {
namespace {

using namespace std::chrono_literals;
using testing::ClosingHandler;
using testing::FakeConnector;
using testing::Journal;
using testing::LogWatch;
using testing::RecordingHandler;
using testing::Sample;
using Table = syscalls::ProcessesByName;

// The machine as discovery sees it: a process table the test rewrites, and fake connectors.
class World {
 public:
  void Set(Table table) {
    std::lock_guard lock(mu_);
    table_ = std::move(table);
    error_.reset();
  }
  void Fail(base::Error error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  // Pids whose connector cannot be made.
  void WithoutConnector(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    withoutConnector_.insert(pid);
  }
  std::shared_ptr<FakeConnector> Connector(const std::string& sourceID) const {
    std::lock_guard lock(mu_);
    auto it = connectors_.find(sourceID);
    return it == connectors_.end() ? nullptr : it->second;
  }
  int ConnectorsMade() const {
    std::lock_guard lock(mu_);
    return made_;
  }
  // The game a connector was asked for, by process ID.
  std::optional<Game> GameAsked(std::uint32_t pid) const {
    std::lock_guard lock(mu_);
    auto it = gamesAsked_.find(pid);
    return it == gamesAsked_.end() ? std::nullopt : std::optional<Game>(it->second);
  }

  MonitorOptions Options(base::Clock& clock) {
    return MonitorOptions{
        .clock = &clock,
        .listProcesses = [this](const std::vector<std::string>& names) -> base::Result<Table> {
          EXPECT_EQ(names, SimulatorProcessNames());
          std::lock_guard lock(mu_);
          if (error_) return base::Fail(*error_);
          return table_;
        },
        .newConnector = [this](Game game,
                               std::uint32_t pid) -> std::shared_ptr<connectors::Connector> {
          std::lock_guard lock(mu_);
          ++made_;
          gamesAsked_[pid] = game;
          if (withoutConnector_.contains(pid)) return nullptr;
          auto connector = std::make_shared<FakeConnector>();
          connectors_[fmt::format("{}:{}", game, pid)] = connector;
          return connector;
        }};
  }

 private:
  mutable std::mutex mu_;
  Table table_;
  std::optional<base::Error> error_;
  std::set<std::uint32_t> withoutConnector_;
  std::map<std::string, std::shared_ptr<FakeConnector>> connectors_;
  std::map<std::uint32_t, Game> gamesAsked_;
  int made_ = 0;
};

std::vector<std::string> SourceIds(const Monitor& monitor) {
  std::vector<std::string> ids;
  for (const auto& s : monitor.GetInstances())
    ids.push_back(s.SourceID);
  std::ranges::sort(ids);
  return ids;
}

struct Pass {
  Table table;
  std::vector<std::string> lines;      // logged by the pass, in order
  std::vector<std::string> sourceIDs;  // registered afterwards, sorted
};

void RunPasses(Monitor& monitor, World& world, const std::vector<Pass>& passes) {
  for (std::size_t i = 0; i < passes.size(); ++i) {
    LogWatch logs;
    world.Set(passes[i].table);
    ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background())) << "pass " << i;
    EXPECT_EQ(logs.Lines(), passes[i].lines) << "pass " << i;
    EXPECT_EQ(SourceIds(monitor), passes[i].sourceIDs) << "pass " << i;
  }
}

TEST(DiscoveryTest, RegistersNewProcessesAndRemovesEndedOnes) {
  base::ManualClock clock;
  World world;
  Monitor monitor(world.Options(clock));
  RunPasses(
      monitor, world,
      {
          {{}, {}, {}},
          {{{"iRacingSim64DX11.exe", {100, 200}}, {"ACS.EXE", {5}}, {"acs.exe", {7}}},
           {"found instance acs.exe, with pid: 7",
            "found instance iRacingSim64DX11.exe, with pid: 100",
            "found instance iRacingSim64DX11.exe, with pid: 200"},
           {"ac:7", "iracing:100", "iracing:200"}},
          // Nothing new: nothing logged, nothing changed.
          {{{"iRacingSim64DX11.exe", {100, 200}}, {"acs.exe", {7}}},
           {},
           {"ac:7", "iracing:100", "iracing:200"}},
          {{{"iRacingSim64DX11.exe", {200}}, {"iRacingSim64DX12.exe", {300}}, {"acs.exe", {7}}},
           {"found instance iRacingSim64DX12.exe, with pid: 300",
            "instance removed iRacingSim64DX11.exe, with pid: 100"},
           {"ac:7", "iracing:200", "iracing:300"}},
          // The same ID under another name is another process.
          {{{"rFactor2 Dedicated.exe", {42}}, {"iRacingSim64DX12.exe", {7}}},
           {"found instance iRacingSim64DX12.exe, with pid: 7",
            "found instance rFactor2 Dedicated.exe, with pid: 42",
            "instance removed acs.exe, with pid: 7",
            "instance removed iRacingSim64DX11.exe, with pid: 200",
            "instance removed iRacingSim64DX12.exe, with pid: 300"},
           {"iracing:7", "rf2:42"}},
      });
  auto statuses = monitor.GetInstances();
  std::ranges::sort(statuses, {}, &InstanceStatus::SourceID);
  EXPECT_EQ(statuses, (std::vector<InstanceStatus>{{.SourceID = "iracing:7",
                                                    .Game = "iracing",
                                                    .ProcessName = "iRacingSim64DX12.exe",
                                                    .PID = 7},
                                                   {.SourceID = "rf2:42",
                                                    .Game = "rf2",
                                                    .ProcessName = "rFactor2 Dedicated.exe",
                                                    .PID = 42}}));
}

TEST(DiscoveryTest, TheRFactor2AndLeMansUltimateGamesAreRF2Instances) {
  // One rF2 connector for all three; the games read in client mode, the process name tells
  // which game it is.
  base::ManualClock clock;
  World world;
  Monitor monitor(world.Options(clock));
  RunPasses(monitor, world,
            {{{{"rFactor2 Dedicated.exe", {42}},
               {"rFactor2.exe", {43}},
               {"Le Mans Ultimate.exe", {44}},
               {"rfactor2.exe", {45}}},
              {"found instance Le Mans Ultimate.exe, with pid: 44",
               "found instance rFactor2 Dedicated.exe, with pid: 42",
               "found instance rFactor2.exe, with pid: 43"},
              {"rf2:42", "rf2:43", "rf2:44"}}});
  EXPECT_EQ(world.GameAsked(42), Game::kRF2);
  EXPECT_EQ(world.GameAsked(43), Game::kRF2Client);
  EXPECT_EQ(world.GameAsked(44), Game::kLMU);
  auto statuses = monitor.GetInstances();
  std::ranges::sort(statuses, {}, &InstanceStatus::SourceID);
  EXPECT_EQ(
      statuses,
      (std::vector<InstanceStatus>{
          {.SourceID = "rf2:42", .Game = "rf2", .ProcessName = "rFactor2 Dedicated.exe", .PID = 42},
          {.SourceID = "rf2:43", .Game = "rf2", .ProcessName = "rFactor2.exe", .PID = 43},
          {.SourceID = "rf2:44",
           .Game = "rf2",
           .ProcessName = "Le Mans Ultimate.exe",
           .PID = 44}}));
}

TEST(DiscoveryTest, AProcessWhoseListenerFailedIsNeverRetried) {
  base::ManualClock clock;
  World world;
  world.WithoutConnector(13);
  Monitor monitor(world.Options(clock));
  RunPasses(monitor, world,
            {
                {{{"acs.exe", {13}}},
                 {"found instance acs.exe, with pid: 13",
                  "failed to start listeners: no connector for source ac:13"},
                 {"ac:13"}},
                {{{"acs.exe", {13}}}, {}, {"ac:13"}},
                {{}, {"instance removed acs.exe, with pid: 13"}, {}},
                // The same ID again, even under another name: still skipped.
                {{{"acs.exe", {13}}, {"iRacingSim64DX11.exe", {13, 14}}},
                 {"found instance iRacingSim64DX11.exe, with pid: 14"},
                 {"iracing:14"}},
            });
  EXPECT_EQ(world.ConnectorsMade(), 2);
}

TEST(DiscoveryTest, ConfiguredServersSurviveEveryPass) {
  base::ManualClock clock;
  World world;
  Monitor monitor(world.Options(clock));
  auto connector = std::make_shared<FakeConnector>();
  auto server = std::make_shared<Instance>(Instance{.ID = "ac_dedicated:club",
                                                    .Name = "club",
                                                    .Game = Game::kACDedicated,
                                                    .Connector = connector});
  monitor.AddInstance(server);
  ASSERT_TRUE(monitor.StartListeners(base::Context::Background(), server));
  RunPasses(monitor, world,
            {
                {{}, {}, {"ac_dedicated:club"}},
                {{{"acs.exe", {0}}},
                 {"found instance acs.exe, with pid: 0"},
                 {"ac:0", "ac_dedicated:club"}},
                {{}, {}, {"ac:0", "ac_dedicated:club"}},
            });
  EXPECT_FALSE(connector->WorkEnded());
}

TEST(DiscoveryTest, AFailedEnumerationChangesNothing) {
  base::ManualClock clock;
  World world;
  Monitor monitor(world.Options(clock));
  world.Set({{"acs.exe", {7}}});
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  world.Fail(base::Error("boom"));
  LogWatch logs;
  auto pass = monitor.DiscoverInstances(base::Context::Background());
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().Message(), "failed to discover instances: boom");
  EXPECT_EQ(SourceIds(monitor), std::vector<std::string>{"ac:7"});
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(DiscoveryTest, RemovalEndsTheListenerAndTheConnectorsWork) {
  base::ManualClock clock;
  World world;
  Monitor monitor(world.Options(clock));
  auto journal = std::make_shared<Journal>();
  monitor.AddHandlerFactory([&](const Instance& instance) {
    return std::make_shared<ClosingHandler>(instance.SourceID(), journal);
  });
  world.Set({{"acs.exe", {7}}});
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  auto connector = world.Connector("ac:7");
  ASSERT_TRUE(connector);
  ASSERT_TRUE(connector->telemetry().Send(base::Context::Background(), {Sample(1)}));
  ASSERT_TRUE(journal->WaitForSize(1));

  world.Set({});
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  EXPECT_TRUE(connector->WorkEnded());
  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"ac:7 telemetry 1", "ac:7 close"}));
  EXPECT_TRUE(monitor.GetInstances().empty());
}

TEST(DiscoveryTest, StatusHandlerComesFirstAndFactoriesApplyToLaterInstances) {
  base::ManualClock clock;
  World world;
  Monitor monitor(world.Options(clock));
  auto journal = std::make_shared<Journal>();
  std::vector<std::string> firstAsked, secondAsked;
  // Sees the status record already streaming when the first sample reaches it.
  struct Observer final : DataHandler {
    Observer(Monitor& m, std::shared_ptr<Journal> j) : monitor(m), journal(std::move(j)) {}
    void HandleSession(const model::Session&) override {}
    void HandleTelemetry(const model::Telemetry& t) override {
      for (const auto& s : monitor.GetInstances()) {
        if (s.SourceID == t.SourceID) {
          journal->Add(s.SourceID + (s.Streaming ? " streaming" : " not streaming"));
        }
      }
    }
    Monitor& monitor;
    std::shared_ptr<Journal> journal;
  };
  monitor.AddHandlerFactory([&](const Instance& instance) -> std::shared_ptr<DataHandler> {
    firstAsked.push_back(instance.SourceID());
    return nullptr;  // observes only
  });
  monitor.AddHandler(std::make_shared<Observer>(monitor, journal));
  world.Set({{"acs.exe", {1}}});
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  monitor.AddHandlerFactory([&](const Instance& instance) -> std::shared_ptr<DataHandler> {
    secondAsked.push_back(instance.SourceID());
    return nullptr;
  });
  world.Set({{"acs.exe", {1, 2}}});
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  EXPECT_EQ(firstAsked, (std::vector<std::string>{"ac:1", "ac:2"}));
  EXPECT_EQ(secondAsked, std::vector<std::string>{"ac:2"});

  for (const char* id : {"ac:1", "ac:2"}) {
    model::Telemetry t = Sample(1);
    t.SourceID = id;
    ASSERT_TRUE(world.Connector(id)->telemetry().Send(base::Context::Background(), {t}));
  }
  ASSERT_TRUE(journal->WaitForSize(2));
  auto entries = journal->Entries();
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{"ac:1 streaming", "ac:2 streaming"}));
}

TEST(DiscoveryTest, APassInProgressDoesNotHoldUpTheListeners) {
  base::ManualClock clock;
  World world;
  MonitorOptions options = world.Options(clock);
  std::mutex mu;
  std::condition_variable cv;
  bool listing = false, release = false;
  auto list = options.listProcesses;
  int passes = 0;
  options.listProcesses = [&](const std::vector<std::string>& names) {
    if (++passes == 2) {
      std::unique_lock lock(mu);
      listing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return list(names);
  };
  Monitor monitor(std::move(options));
  auto journal = std::make_shared<Journal>();
  monitor.AddHandler(std::make_shared<RecordingHandler>("H", journal));
  world.Set({{"acs.exe", {7}}});
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));

  std::thread pass([&] { EXPECT_TRUE(monitor.DiscoverInstances(base::Context::Background())); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return listing; }));
  }
  // The second pass is stuck in the process list; records still flow.
  ASSERT_TRUE(world.Connector("ac:7")->telemetry().Send(base::Context::Background(), {Sample(5)}));
  EXPECT_TRUE(journal->WaitForSize(1));
  EXPECT_EQ(SourceIds(monitor), std::vector<std::string>{"ac:7"});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pass.join();
}

TEST(MonitorTest, AHandlerMayRemoveItsOwnInstance) {
  base::ManualClock clock;
  World world;
  auto monitor = std::make_unique<Monitor>(world.Options(clock));
  auto connector = std::make_shared<FakeConnector>();
  auto instance = std::make_shared<Instance>(Instance{
      .ID = "ac:5", .PID = 5, .ProcessName = "acs.exe", .Game = Game::kAC, .Connector = connector});
  auto journal = std::make_shared<Journal>();
  struct Remover final : DataHandler {
    Remover(Monitor& m, std::shared_ptr<const Instance> i, std::shared_ptr<Journal> j)
        : monitor(m), instance(std::move(i)), journal(std::move(j)) {}
    void HandleSession(const model::Session&) override {}
    void HandleTelemetry(const model::Telemetry&) override {
      monitor.RemoveInstance(instance);
      journal->Add("removed");
    }
    Monitor& monitor;
    std::shared_ptr<const Instance> instance;
    std::shared_ptr<Journal> journal;
  };
  monitor->AddHandler(std::make_shared<Remover>(*monitor, instance, journal));
  monitor->AddInstance(instance);
  ASSERT_TRUE(monitor->StartListeners(base::Context::Background(), instance));
  ASSERT_TRUE(connector->telemetry().Send(base::Context::Background(), {Sample(1)}));
  ASSERT_TRUE(journal->WaitForSize(1));
  EXPECT_TRUE(monitor->GetInstances().empty());
  monitor.reset();
  EXPECT_TRUE(connector->WorkEnded());
}

TEST(MonitorTest, NewProcessInstanceNamesTheSourceAfterGameAndPid) {
  base::ManualClock clock;
  World world;
  Monitor monitor(world.Options(clock));
  auto instance = monitor.NewProcessInstance(4312, "rFactor2 Dedicated.exe", Game::kRF2);
  EXPECT_EQ(instance->ID, "rf2:4312");
  EXPECT_EQ(instance->PID, 4312u);
  EXPECT_EQ(instance->ProcessName, "rFactor2 Dedicated.exe");
  EXPECT_EQ(instance->Game, Game::kRF2);
  EXPECT_TRUE(instance->Name.empty());
  EXPECT_EQ(instance->Connector, world.Connector("rf2:4312"));
}

TEST(MonitorTest, TheRF2ConnectorReadsTheGamesToo) {
  base::ManualClock clock;
  const ConnectorFactory defaults = DefaultConnectors(clock);
  for (const Game game : {Game::kRF2, Game::kRF2Client, Game::kLMU}) {
    auto rf2 = std::dynamic_pointer_cast<connectors::rf2::RF2Connector>(defaults(game, 4312));
    ASSERT_NE(rf2, nullptr) << GameName(game);
    EXPECT_EQ(rf2->SourceID(), "rf2:4312");
  }
}

TEST(MonitorTest, ChangeCallbacksSeeAddsAndRemovals) {
  base::ManualClock clock;
  World world;
  Monitor monitor(world.Options(clock));
  std::vector<std::vector<std::string>> seen;
  std::vector<std::string> order;
  monitor.SetOnInstancesChanged([&](const std::vector<InstanceStatus>& snapshot) {
    order.push_back("primary");
    std::vector<std::string> ids;
    for (const auto& s : snapshot)
      ids.push_back(s.SourceID);
    seen.push_back(ids);
  });
  monitor.AddOnInstancesChanged([&](const auto&) { order.push_back("further"); });
  world.Set({{"acs.exe", {7}}});
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  world.Set({});
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"ac:7"}, {}}));
  EXPECT_EQ(order, (std::vector<std::string>{"primary", "further", "primary", "further"}));
}

TEST(MonitorTest, ResetForgetsEverythingButLeavesListenersRunning) {
  base::ManualClock clock;
  World world;
  world.WithoutConnector(13);
  auto monitor = std::make_unique<Monitor>(world.Options(clock));
  int factoryCalls = 0;
  monitor->AddHandlerFactory([&](const Instance&) -> std::shared_ptr<DataHandler> {
    ++factoryCalls;
    return nullptr;
  });
  world.Set({{"acs.exe", {7, 13}}});
  ASSERT_TRUE(monitor->DiscoverInstances(base::Context::Background()));
  auto first = world.Connector("ac:7");
  // The listener has opened both streams, so there is work of the connector to be ended.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (first->telemetry_calls == 0 || first->session_calls == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  int fires = 0;
  monitor->AddOnInstancesChanged([&](const auto&) { ++fires; });

  monitor->Reset();
  EXPECT_EQ(fires, 1);
  EXPECT_TRUE(monitor->GetInstances().empty());
  EXPECT_FALSE(first->WorkEnded());

  LogWatch logs;
  ASSERT_TRUE(monitor->DiscoverInstances(base::Context::Background()));
  EXPECT_EQ(logs.Matching("found instance").size(), 2u) << "the failed ID is tried again";
  EXPECT_EQ(factoryCalls, 2) << "only before the reset";
  monitor.reset();
  EXPECT_TRUE(first->WorkEnded()) << "the monitor stops what it let go";
}

// The discovery loop, driven on a manual clock. Listeners are left out (no connectors), so the
// loop is the only waiter on the clock and each step can wait for it to be idle again.
struct LoopCase {
  std::string name;
  bool configuredServer;          // registered before Run
  int presentFrom, presentUntil;  // seconds in which "acs.exe" runs
  int runFor;                     // seconds
  std::vector<int> passes;        // seconds at which the process list was read
  std::vector<int> goneAt = {};   // seconds at which a connector reports its simulator gone
};

void PrintTo(const LoopCase& c, std::ostream* os) {
  *os << c.name;
}

class DiscoveryLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(DiscoveryLoopTest, ScansOnTheFastAndSlowPeriods) {
  const LoopCase& c = GetParam();
  LogWatch logs;
  base::ManualClock clock;
  const base::Instant start = clock.Monotonic();
  World world;
  world.WithoutConnector(9);
  MonitorOptions options = world.Options(clock);
  std::mutex mu;
  std::vector<int> passes;
  options.listProcesses = [&](const std::vector<std::string>&) -> base::Result<Table> {
    const int t = static_cast<int>((clock.Monotonic() - start) / 1s);
    std::lock_guard lock(mu);
    passes.push_back(t);
    if (t >= c.presentFrom && t < c.presentUntil) return Table{{"acs.exe", {9}}};
    return Table{};
  };
  auto monitor = std::make_unique<Monitor>(std::move(options));
  if (c.configuredServer) {
    monitor->AddInstance(std::make_shared<Instance>(
        Instance{.ID = "ac_dedicated:club", .Name = "club", .Game = Game::kACDedicated}));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  monitor->Run(ctx);
  auto passedAt = [&](int t) {
    std::lock_guard lock(mu);
    return std::ranges::find(passes, t) != passes.end();
  };
  // A pass expected at a moment is waited for before the clock moves on: a loop woken by a
  // request, but slow to run, must not see the clock jump past the moment it was due.
  auto awaitPass = [&](int t) {
    if (std::ranges::find(c.passes, t) == c.passes.end()) return;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!passedAt(t)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << t;
      std::this_thread::yield();
    }
  };
  for (int t = 1; t <= c.runFor; ++t) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1)) << t;
    if (std::ranges::find(c.goneAt, t - 1) != c.goneAt.end()) {
      monitor->RequestRescan();
      ASSERT_NO_FATAL_FAILURE(awaitPass(t - 1));
      ASSERT_TRUE(clock.BlockUntilWaiters(1)) << t;
    }
    clock.Advance(1s);
    // A pass at a moment of a report comes with the report, in the next round.
    if (std::ranges::find(c.goneAt, t) == c.goneAt.end()) {
      ASSERT_NO_FATAL_FAILURE(awaitPass(t));
    }
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  ASSERT_TRUE(logs.WaitFor("stopping monitor"));
  monitor.reset();
  std::lock_guard lock(mu);
  EXPECT_EQ(passes, c.passes);
  EXPECT_EQ(logs.Lines().front(), "running monitor");
}

std::vector<int> Seconds(std::vector<int> head, int from, int to) {
  for (int t = from; t <= to; ++t)
    head.push_back(t);
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryLoopTest,
    ::testing::Values(
        // Nothing runs: every 30 s until the first slow tick, then every second.
        LoopCase{"IdleScansEverySecondAfterTheFirstMinute", false, 0, 0, 64,
                 Seconds({0, 30}, 60, 64)},
        // Found at 62 s: the fast period stops; the slow one finds it gone at 180 s and the
        // one-second scans start again.
        LoopCase{"AnInstanceStopsTheFastScans", false, 62, 150, 183,
                 Seconds({0, 30, 60, 61, 62, 120}, 180, 183)},
        // Present from the start: only the slow period runs.
        LoopCase{"PresentAtStart", false, 0, 1000, 130, {0, 60, 120}},
        // A configured server counts as an instance.
        LoopCase{"AConfiguredServerKeepsTheLoopSlow", true, 0, 0, 185, {0, 60, 120, 180}},
        // A simulator seen gone is looked for at once; requests within two seconds of the last
        // extra pass wait for the two seconds to pass.
        LoopCase{"AGoneSimulatorIsLookedForAtOnce", true, 0, 0, 14, {0, 3, 5, 10}, {3, 4, 10}},
        // The last simulator gone: the one-second scans resume after the extra pass.
        LoopCase{"AnExtraPassThatFindsNothingResumesFastScans",
                 false,
                 0,
                 5,
                 9,
                 Seconds({0}, 5, 9),
                 {5}}),
    [](const auto& p) { return p.param.name; });

// A connector's report that its simulator has gone reaches the monitor's loop, which drops the
// instance and finds the simulator's successor without waiting for a tick.
TEST(DiscoveryLoopTest, AConnectorsGoneReportScansAtOnce) {
  LogWatch logs;
  base::ManualClock clock;
  World world;
  world.Set({{"acs.exe", {7}}});
  Monitor monitor(world.Options(clock));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  monitor.Run(ctx);
  ASSERT_EQ(SourceIds(monitor), std::vector<std::string>{"ac:7"});
  world.Set({{"acs.exe", {8}}});
  world.Connector("ac:7")->ReportGone();
  // The clock never moves: only the report can have caused the pass.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (SourceIds(monitor) != std::vector<std::string>{"ac:8"}) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no pass after the report";
    std::this_thread::yield();
  }
  EXPECT_EQ(logs.Matching("instance removed acs.exe, with pid: 7").size(), 1u);
  cancel();
}

// A simulator that stops writing while its process runs on (paused, between sessions) is
// reported gone too: the pass that follows keeps its instance, listener and connector.
TEST(DiscoveryLoopTest, AGoneReportOfARunningProcessKeepsItsInstance) {
  LogWatch logs;
  base::ManualClock clock;
  World world;
  world.Set({{"acs.exe", {7}}});
  MonitorOptions options = world.Options(clock);
  std::atomic<int> passes{0};
  options.listProcesses = [&, list = options.listProcesses](const std::vector<std::string>& n) {
    ++passes;
    return list(n);
  };
  Monitor monitor(std::move(options));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  monitor.Run(ctx);
  const auto connector = world.Connector("ac:7");
  ASSERT_TRUE(connector);
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto await = [&](const std::function<bool()>& done, const char* what) {
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << what;
      std::this_thread::yield();
    }
  };
  ASSERT_NO_FATAL_FAILURE(
      await([&] { return connector->telemetry_calls == 1 && connector->session_calls == 1; },
            "the listener opens both streams"));
  ASSERT_EQ(passes, 1);

  connector->ReportGone();
  // The clock never moves: only the report can cause a second pass.
  ASSERT_NO_FATAL_FAILURE(await([&] { return passes == 2; }, "no pass after the report"));
  // A pass of the test's own waits for the loop's to end, and changes nothing either.
  ASSERT_TRUE(monitor.DiscoverInstances(ctx));
  EXPECT_EQ(SourceIds(monitor), std::vector<std::string>{"ac:7"});
  EXPECT_EQ(world.ConnectorsMade(), 1);
  EXPECT_EQ(connector->telemetry_calls, 1);
  EXPECT_EQ(connector->session_calls, 1);
  EXPECT_FALSE(connector->WorkEnded());
  EXPECT_TRUE(logs.Matching("instance removed").empty());
  cancel();
}

TEST(DiscoveryLoopTest, UnsupportedPlatformDisablesTheLoop) {
  LogWatch logs;
  base::ManualClock clock;
  World world;
  world.Fail(base::Error::Of(syscalls::kErrProcessDiscoveryUnsupported));
  {
    Monitor monitor(world.Options(clock));
    monitor.Run(base::Context::Background());
  }
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"running monitor",
                                      "monitor: failed to discover instances: process discovery "
                                      "unsupported on this platform; discovery loop disabled"}));
}

TEST(DiscoveryLoopTest, OtherFailuresAreLoggedAndTheLoopGoesOn) {
  LogWatch logs;
  base::ManualClock clock;
  World world;
  world.Fail(base::Error("no /proc"));
  Monitor monitor(world.Options(clock));
  monitor.Run(base::Context::Background());
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(30s);
  ASSERT_TRUE(logs.WaitFor("failed to discover instances", 2));
  EXPECT_EQ(logs.Matching("failed to discover instances"),
            std::vector<std::string>(
                2, "failed to discover instances: failed to discover instances: no /proc"));
}

}  // namespace
}  // namespace stintra::monitor
