#include "services/connector_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "ingest/auth_probe.h"
#include "services/local_live_service.h"
#include "services/registry.h"
#include "services/test_support.h"
#include "services/user_files.h"

namespace stintra::services {
namespace {

using nlohmann::json;
using testing::RecordingSink;
using namespace std::chrono_literals;

class MemoryKeys final : public ApiKeySource {
 public:
  explicit MemoryKeys(std::string key) : key_(std::move(key)) {}
  base::Result<std::string> DeviceApiKey() override {
    std::lock_guard lock(mu_);
    return key_;
  }
  base::Status ClearDeviceApiKey() override {
    std::lock_guard lock(mu_);
    key_.clear();
    return {};
  }
  base::Result<SignedInUser> SignedIn() override { return SignedInUser{"u-1", "racer"}; }
  std::string Key() {
    std::lock_guard lock(mu_);
    return key_;
  }
  // As the sign-in flow stores a freshly minted key.
  void Store(std::string key) {
    {
      std::lock_guard lock(mu_);
      key_ = std::move(key);
    }
    KeyChangedNow();
  }

 private:
  std::mutex mu_;
  std::string key_;
};

// The ingest service as far as laps go: it takes laps sent with the key it accepts (any key
// until told otherwise); a sender whose key it refuses keeps its laps in the spool of its
// folder, and the next sender of that folder with an accepted key sends them first.
class FakeCloud {
 public:
  class Sender final : public monitor::Sender {
   public:
    Sender(FakeCloud& cloud, std::string key, std::string spool)
        : cloud_(cloud), key_(std::move(key)), spool_(std::move(spool)) {}
    void SendSession(const model::Session&) override {}
    void SendTelemetry(const model::Telemetry&) override {}
    void SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) override {
      cloud_.Take(key_, spool_, frame->lap_number());
    }
    void SetConnector(std::string_view) override {}

   private:
    FakeCloud& cloud_;
    const std::string key_;
    const std::string spool_;
  };

  std::shared_ptr<runtime::SenderFactory> Factory(const std::string& key,
                                                  const std::string& spool) {
    return std::make_shared<runtime::SenderFactoryFunc>(
        [this, key, spool](const base::Context&, const std::string&) {
          Take(key, spool, std::nullopt);
          return std::make_shared<Sender>(*this, key, spool);
        });
  }
  void AcceptOnly(std::string key) {
    std::lock_guard lock(mu_);
    accepted_ = std::move(key);
  }
  std::vector<int> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Takes the spooled laps and `lap` when the key is accepted; else spools `lap`.
  void Take(const std::string& key, const std::string& spool, std::optional<int> lap) {
    std::lock_guard lock(mu_);
    auto& kept = spools_[spool];
    if (lap) kept.push_back(*lap);
    if (accepted_ && key != *accepted_) return;
    received_.insert(received_.end(), kept.begin(), kept.end());
    kept.clear();
  }

  std::mutex mu_;
  std::optional<std::string> accepted_;
  std::map<std::string, std::vector<int>> spools_;
  std::vector<int> received_;
};

std::shared_ptr<const ingest::v1::LapFrame> Lap(int number) {
  auto lap = std::make_shared<ingest::v1::LapFrame>();
  lap->set_lap_number(number);
  return lap;
}

// A runtime whose Start waits until the test opens its gate (or its context ends) and then
// returns what the test chose.
class GatedRuntime final : public MonitorRuntime {
 public:
  GatedRuntime(base::Clock& clock, std::atomic<int>& stops)
      : stops_(stops),
        monitor_(monitor::MonitorOptions{.clock = &clock,
                                         .listProcesses =
                                             [](const std::vector<std::string>&) {
                                               return base::Result<syscalls::ProcessesByName>(
                                                   syscalls::ProcessesByName{});
                                             },
                                         .newConnector = {}}) {}

  base::Status Start(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    started_ = true;
    changed_.notify_all();
    ctx.Wait(lock, changed_, [this] { return open_; });
    if (ctx.Done() && !ignoreCancel_) return base::Fail(base::kErrCanceled);
    return result_;
  }
  void Stop() override { ++stops_; }
  monitor::Monitor* Monitor() override { return &monitor_; }

  void Open(base::Status result = {}) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [this] { return started_; });
  }
  std::atomic<int>& stops_;  // outlives the runtime
  monitor::Monitor monitor_;

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool started_ = false;
  bool open_ = false;
  bool ignoreCancel_ = false;
  base::Status result_;
};

class ConnectorServiceTest : public ::testing::Test {
 protected:
  ConnectorServiceTest() { service_.SetLocalLiveService(&live_); }

  ConnectorServiceOptions Options() {
    return ConnectorServiceOptions{
        .keys = &keys_,
        .config = &config_,
        .events = &sink_,
        .clock = &clock_,
        .factory = [this](runtime::Config config, std::vector<runtime::Option> options)
            -> base::Result<std::unique_ptr<MonitorRuntime>> {
          runtime::Options applied;
          for (const auto& option : options)
            option(applied);
          std::lock_guard lock(mu_);
          configs_.push_back(config);
          senderFactories_.push_back(applied.senderFactory);
          auto runtime = std::make_unique<GatedRuntime>(clock_, stops_);
          runtime_ = runtime.get();
          made_.notify_all();
          return std::unique_ptr<MonitorRuntime>(std::move(runtime));
        },
        .senders =
            [this](const std::string&, const runtime::IngestConfig& ingest,
                   const std::string& apiKey) {
              return cloud_.Factory(apiKey, ingest.LapSpoolDir);
            },
        .environment = {.IngestURL = "ingest.example:443", .IngestTLS = true},
        .lapSpoolDir = folder_.Path("lap-spool").string()};
  }
  std::vector<runtime::Config> Configs() {
    std::lock_guard lock(mu_);
    return configs_;
  }
  GatedRuntime& Runtime() {
    std::lock_guard lock(mu_);
    return *runtime_;
  }
  // The sender the latest runtime would give a new instance.
  std::shared_ptr<monitor::Sender> NewSender(const std::string& sourceID) {
    std::shared_ptr<runtime::SenderFactory> factory;
    {
      std::lock_guard lock(mu_);
      factory = senderFactories_.back();
    }
    return factory->NewSender(base::Context::Background(), sourceID);
  }
  std::size_t RuntimesMade() {
    std::lock_guard lock(mu_);
    return configs_.size();
  }
  bool WaitForRuntimes(std::size_t n) {
    std::unique_lock lock(mu_);
    return made_.wait_for(lock, 10s, [&] { return configs_.size() >= n; });
  }
  std::vector<std::string> States() const {
    std::vector<std::string> states;
    for (const auto& p : sink_.Payloads("connector:status")) {
      states.push_back(p["state"]);
    }
    return states;
  }
  // Starts on a thread of its own and returns once the runtime's Start is running.
  std::future<base::Result<ConnectorStatus>> StartInBackground() {
    const std::size_t before = RuntimesMade();
    auto started = std::async(std::launch::async, [this] { return service_.Start(); });
    EXPECT_TRUE(WaitForRuntimes(before + 1));
    EXPECT_TRUE(Runtime().WaitStarted());
    return started;
  }

  const testing::TempFolder folder_;
  base::ManualClock clock_;
  RecordingSink sink_;
  RecordingSink liveSink_;
  MemoryKeys keys_{"key-123"};
  FakeCloud cloud_;
  ConfigService config_{folder_.Path("prefs.json").string()};
  LocalLiveService live_{liveSink_, clock_};
  std::mutex mu_;  // guards configs_, senderFactories_ and runtime_
  std::condition_variable made_;
  std::vector<runtime::Config> configs_;
  std::vector<std::shared_ptr<runtime::SenderFactory>> senderFactories_;
  GatedRuntime* runtime_ = nullptr;  // the latest; gone once its run is stopped
  std::atomic<int> stops_{0};
  ConnectorService service_{Options()};
};

TEST_F(ConnectorServiceTest, RuntimesKeepLapsInTheSpoolFolderByDefaultTheUsers) {
  auto first = StartInBackground();
  Runtime().Open();
  ASSERT_TRUE(first.get());
  service_.Stop();

  auto options = Options();
  options.lapSpoolDir.clear();
  ConnectorService byDefault(std::move(options));
  auto second = std::async(std::launch::async, [&] { return byDefault.Start(); });
  ASSERT_TRUE(WaitForRuntimes(2));
  Runtime().Open();
  ASSERT_TRUE(second.get());
  byDefault.Stop();

  const auto configs = Configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].Ingest.LapSpoolDir, folder_.Path("lap-spool").string());
  const auto users = DefaultLapSpoolDir();
  ASSERT_TRUE(users);
  EXPECT_EQ(configs[1].Ingest.LapSpoolDir, *users);
  EXPECT_TRUE(users->ends_with("Stintra/lap-spool")) << *users;
}

TEST_F(ConnectorServiceTest, StartsOnceAndRunsUntilStopped) {
  EXPECT_EQ(ToJson(service_.Status()),
            (json{{"state", "stopped"},
                  {"message", "Telemetry runtime is stopped"},
                  {"phase", "phase5"},
                  {"canStart", true},
                  {"lapFrames", 0},
                  {"droppedFrames", 0},
                  {"instances", json::array()},
                  {"rate", {{"telemetryHz", 0.0}, {"scoringHz", 0.0}, {"droppedFrames", 0}}}}));
  auto first = StartInBackground();
  auto second = service_.Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, "starting");
  EXPECT_FALSE(second->canStart);
  Runtime().Open();
  auto running = first.get();
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(running->state, "running");
  EXPECT_EQ(running->message, "Telemetry runtime is running");
  EXPECT_EQ(RuntimesMade(), 1u);
  EXPECT_EQ(configs_[0].APIKey, "key-123");
  EXPECT_EQ(configs_[0].Ingest.URL, "ingest.example:443");
  EXPECT_TRUE(configs_[0].Ingest.TLS);
  // The streaming target follows the signed-in user when no scope was chosen.
  EXPECT_EQ(config_.GetStreamingTarget(),
            (StreamingTarget{.kind = "user", .userId = "u-1", .userHandle = "racer"}));

  const auto stopped = service_.Stop();
  EXPECT_EQ(stopped.state, "stopped");
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_EQ(States(), (std::vector<std::string>{"starting", "running", "stopped"}));
  service_.Stop();  // idempotent
  EXPECT_EQ(stops_.load(), 1);
}

TEST_F(ConnectorServiceTest, AMissingKeyIsAnErrorTheUserCanActOn) {
  for (const char* key : {"", "  \t"}) {
    MemoryKeys keys(key);
    auto options = Options();
    options.keys = &keys;
    ConnectorService service(std::move(options));
    auto started = service.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(),
              "Desktop device API key is missing. Sign in again or run setup.");
    const auto status = service.Status();
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(status.message, started.error().Message());
    EXPECT_TRUE(status.canStart);
  }
  EXPECT_EQ(RuntimesMade(), 0u);
}

TEST_F(ConnectorServiceTest, DamagedPreferencesFailTheStart) {
  std::ofstream(folder_.Path("prefs.json")) << "[";
  auto started = service_.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(service_.Status().message, "Failed to load connector preferences.");
}

TEST(IngestOverrideTest, SchemesAndTheLoopbackRule) {
  const DesktopEnvironment env{.IngestURL = "ingest.stintra.app:443", .IngestTLS = true};
  struct Case {
    const char* override;
    const char* url;  // empty: an error
    bool tls;
  };
  const std::vector<Case> cases = {
      {"", "ingest.stintra.app:443", true},
      {"   ", "ingest.stintra.app:443", true},
      {"  HTTPS://ingest.example.com:8443 ", "ingest.example.com:8443", true},
      {"hTTp://127.0.0.1:50051", "127.0.0.1:50051", false},
      {"localhost:50051", "localhost:50051", false},
      {"http://[::1]:50051", "[::1]:50051", false},
      // The device key never crosses a network in the clear.
      {"http://192.168.1.20:50051", "", false},
      {"ingest.example.com:80", "", false},
      // This machine is an address, not a name that starts like one.
      {"http://127.evil.example:50051", "", false},
      {"127.0.0.1.evil.example:50051", "", false},
      {"http://127.0.0.1@evil.example:50051", "", false},
      {"localhost.evil.example:50051", "", false},
      {"127.0.0.2:50051", "127.0.0.2:50051", false},
  };
  for (const Case& c : cases) {
    auto ingest = IngestFromOverride(c.override, env);
    if (*c.url == '\0') {
      EXPECT_FALSE(ingest) << c.override;
      continue;
    }
    ASSERT_TRUE(ingest) << c.override << ": " << ingest.error().Message();
    EXPECT_EQ(ingest->URL, c.url) << c.override;
    EXPECT_EQ(ingest->TLS, c.tls) << c.override;
  }
}

TEST_F(ConnectorServiceTest, StopWhileTheRuntimeStartsWinsAtOnce) {
  auto pending = StartInBackground();
  const auto stopped = service_.Stop();
  EXPECT_EQ(stopped.state, "stopped");
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->state, "stopped");
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_EQ(service_.Status().state, "stopped");
}

TEST_F(ConnectorServiceTest, AnAuthRejectionClearsTheKeyOnlyForTheProfilesOwnIngest) {
  const auto rejected =
      base::Error::Wrap("auth probe", base::Error::Of(ingest::kErrIngestAuthRejected));
  {
    auto pending = StartInBackground();
    Runtime().Open(base::Fail(rejected));
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ingest::kErrIngestAuthRejected));
    EXPECT_EQ(service_.Status().message,
              "Desktop device API key was rejected. Run telemetry setup again.");
    EXPECT_EQ(keys_.Key(), "");
  }
  MemoryKeys keys("key-2");
  auto options = Options();
  options.keys = &keys;
  ConnectorService viaOverride(std::move(options));
  ASSERT_TRUE(config_.Save(DesktopPreferences{.serverUrlOverride = "http://127.0.0.1:9"}));
  auto pending = std::async(std::launch::async, [&] { return viaOverride.Start(); });
  ASSERT_TRUE(WaitForRuntimes(2));
  ASSERT_TRUE(Runtime().WaitStarted());
  Runtime().Open(base::Fail(rejected));
  ASSERT_FALSE(pending.get());
  EXPECT_EQ(keys.Key(), "key-2");
  EXPECT_EQ(viaOverride.Status().message,
            "Telemetry runtime stopped: auth probe: ingest auth rejected");
}

TEST_F(ConnectorServiceTest, InstancesAndTheRateReachThePage) {
  auto pending = StartInBackground();
  Runtime().Open();
  ASSERT_TRUE(pending.get());
  auto& monitor = Runtime().monitor_;
  monitor.AddInstance(monitor.NewProcessInstance(7, "rFactor2 Dedicated.exe", monitor::Game::kRF2));
  monitor.AddInstance(monitor.NewProcessInstance(3, "acs.exe", monitor::Game::kAC));
  const auto instances = sink_.Payloads("connector:instances");
  ASSERT_FALSE(instances.empty());
  ASSERT_EQ(instances.back().size(), 2u);
  EXPECT_EQ(instances.back()[0]["sourceID"], "ac:3");
  EXPECT_EQ(instances.back()[1]["pid"], 7);
  const auto status = service_.Status();
  EXPECT_EQ(status.connector, "ac");
  EXPECT_EQ(status.sim, "ac");

  sink_.Clear();
  // The heartbeat's ticker and the live view's event coalescer wait on the clock.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  clock_.Advance(1s);
  ASSERT_TRUE(sink_.WaitFor([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return e.name == "connector:rate"; });
  }));
  EXPECT_EQ(sink_.Payloads("connector:rate").front(),
            (json{{"telemetryHz", 0.0}, {"scoringHz", 0.0}, {"droppedFrames", 0}}));
  // Unchanged instances send nothing new.
  EXPECT_TRUE(sink_.Payloads("connector:instances").empty());
  service_.Stop();
  EXPECT_TRUE(service_.Status().instances.empty());
}

TEST_F(ConnectorServiceTest, ANewDeviceKeyRestartsTheRuntimeUnlessTheUserStoppedIt) {
  const auto rejected =
      base::Error::Wrap("auth probe", base::Error::Of(ingest::kErrIngestAuthRejected));
  std::optional<std::future<base::Result<ConnectorStatus>>> pending;
  const auto streaming = [&] {
    auto started = StartInBackground();
    Runtime().Open();
    EXPECT_TRUE(started.get());
  };
  struct Case {
    const char* what;
    std::function<void()> before;  // brings the service into the case's state
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"never started", [] {}, false},
      {"streaming", streaming, true},
      {"starting", [&] { pending = StartInBackground(); }, true},
      {"key refused at start",
       [&] {
         auto started = StartInBackground();
         Runtime().Open(base::Fail(rejected));
         EXPECT_FALSE(started.get());
       },
       true},
      {"stopped by the user",
       [&] {
         streaming();
         service_.Stop();
       },
       false},
  };
  int minted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const std::size_t made = RuntimesMade();
    const ConnectorStatus before = service_.Status();
    sink_.Clear();
    const std::string key = "key-minted-" + std::to_string(++minted);
    keys_.Store(key);
    if (!c.restarts) {
      // Decided before Store returns: the next start reads the new key.
      EXPECT_EQ(RuntimesMade(), made);
      EXPECT_EQ(service_.Status().state, before.state);
      EXPECT_TRUE(sink_.Events().empty());
      continue;
    }
    ASSERT_TRUE(WaitForRuntimes(made + 1));
    ASSERT_TRUE(Runtime().WaitStarted());
    Runtime().Open();
    ASSERT_TRUE(sink_.WaitFor([](const auto& events) {
      return !events.empty() && events.back().name == "connector:status" &&
             events.back().payload["state"] == "running";
    }));
    if (pending) {
      // The replaced start ends as cancelled starts do: no error.
      auto old = pending->get();
      EXPECT_TRUE(old) << old.error().Message();
      pending.reset();
    }
    EXPECT_EQ(Configs().back().APIKey, key);
    EXPECT_EQ(States(), (std::vector<std::string>{"stopped", "starting", "running"}));
    EXPECT_EQ(service_.Status().message, "Telemetry runtime is running");
    service_.Stop();
  }
}

TEST_F(ConnectorServiceTest, LapsRefusedUnderTheOldKeyArriveOnceWithTheNewOne) {
  auto started = StartInBackground();
  Runtime().Open();
  ASSERT_TRUE(started.get());
  auto before = NewSender("rf2:7");
  before->SendLapFrame(Lap(1));
  // A key minted for this device: the service refuses the one the runtime holds from now on.
  cloud_.AcceptOnly("key-new");
  before->SendLapFrame(Lap(2));
  before->SendLapFrame(Lap(3));
  EXPECT_EQ(cloud_.Received(), (std::vector<int>{1}));

  keys_.Store("key-new");
  ASSERT_TRUE(WaitForRuntimes(2));
  ASSERT_TRUE(Runtime().WaitStarted());
  Runtime().Open();
  ASSERT_TRUE(sink_.WaitFor([](const auto& events) {
    return !events.empty() && events.back().name == "connector:status" &&
           events.back().payload["state"] == "running";
  }));
  EXPECT_EQ(stops_.load(), 1);
  const auto after = NewSender("rf2:7");
  after->SendLapFrame(Lap(4));
  EXPECT_EQ(cloud_.Received(), (std::vector<int>{1, 2, 3, 4}));
  const auto configs = Configs();
  EXPECT_EQ(configs.back().Ingest.LapSpoolDir, configs.front().Ingest.LapSpoolDir);
}

TEST_F(ConnectorServiceTest, TheRateIsWhatIsRead) {
  struct Source {
    const char* sourceID;
    int ticks;     // telemetry reads in the second
    int cars;      // samples per read
    int sessions;  // session reads in the second
  };
  struct Case {
    const char* what;
    std::vector<Source> sources;
    double telemetryHz;
    double scoringHz;
  };
  const std::vector<Case> cases = {
      {"nothing read", {}, 0, 0},
      {"rF2 server, 12 cars at 20 ms", {{"rf2:7", 50, 12, 1}}, 50, 1},
      {"iRacing, its own car at 16 ms", {{"iracing:3", 62, 1, 1}}, 62, 1},
      {"two sources add up", {{"rf2:7", 50, 12, 1}, {"ac:9", 50, 1, 1}}, 100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A clock of its own, on which the heartbeat is the only waiter.
    base::ManualClock clock;
    testing::RecordingSink sink;
    auto options = Options();
    options.events = &sink;
    options.clock = &clock;
    ConnectorService service(std::move(options));
    const std::size_t made = RuntimesMade();
    auto started = std::async(std::launch::async, [&] { return service.Start(); });
    ASSERT_TRUE(WaitForRuntimes(made + 1));
    Runtime().Open();
    ASSERT_TRUE(started.get());
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    for (const Source& source : c.sources) {
      auto sender = NewSender(source.sourceID);
      const auto tick = std::make_shared<const std::vector<model::Telemetry>>(
          static_cast<std::size_t>(source.cars));
      for (int i = 0; i < source.ticks; ++i)
        sender->SendTelemetryTick(tick);
      for (int i = 0; i < source.sessions; ++i)
        sender->SendSession(model::Session{});
    }
    clock.Advance(1s);
    ASSERT_TRUE(sink.WaitFor([](const auto& events) {
      return std::any_of(events.begin(), events.end(),
                         [](const auto& e) { return e.name == "connector:rate"; });
    }));
    EXPECT_EQ(
        sink.Payloads("connector:rate").front(),
        (json{{"telemetryHz", c.telemetryHz}, {"scoringHz", c.scoringHz}, {"droppedFrames", 0}}));
    EXPECT_EQ(service.Status().rate.telemetryHz, c.telemetryHz);
    service.Stop();
  }
}

TEST_F(ConnectorServiceTest, BoundOperations) {
  Registry registry;
  ASSERT_TRUE(RegisterConnectorService(registry, service_));
  auto status = registry.Call("ConnectorService", "Status", json::array());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "stopped");
  EXPECT_FALSE(registry.Call("ConnectorService", "Stop", json::array({1})));
  EXPECT_FALSE(registry.Call("ConnectorService", "Restart", json::array()));
}

}  // namespace
}  // namespace stintra::services
