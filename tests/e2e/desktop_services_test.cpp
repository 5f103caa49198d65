// simfeed -> the desktop services (no window) -> the dev ingest server: the local live view
// must show what the emulator publishes while the same records stream to the service.

#include "services/desktop_services.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "chain.h"
#include "services/registry.h"
#include "syscalls/process_list.h"

namespace stintra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RecordingSink final : public services::EventSink {
 public:
  void Emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mu_);
    if (name == "connector:status") states_.push_back(payload["state"]);
  }
  std::vector<std::string> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

// Polls `check` until it gives a value or `limit` passes.
template <typename F>
auto Eventually(F check, std::chrono::milliseconds limit) -> decltype(check()) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto value = check()) return value;
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(100ms);
  }
}

std::set<std::string> Names(const json& drivers, const char* key) {
  std::set<std::string> names;
  for (const auto& d : drivers) {
    names.insert(d.value(key, ""));
  }
  return names;
}

// The emulator and the desktop services streaming its race to a dev server, started.
class DesktopServicesTest : public ::testing::Test {
 protected:
  void Start(const std::string& name, const std::vector<std::string>& feedArgs) {
    dir_ = TestDir(name);
    const std::string key = RandomKey();
    server_ = StartDevServer(key);
    ASSERT_TRUE(server_);
    auto feed = StartFeed(feedArgs, dir_);
    ASSERT_TRUE(feed);
    feed_.emplace(std::move(*feed));
    const auto announced = ParseAnnouncement(feed_->firstLine);
    ASSERT_TRUE(announced) << feed_->firstLine;
    const auto feedPid = static_cast<std::uint32_t>(std::stoul(announced->pid));
    sourceID_ = fmt::format("rf2:{}", feedPid);

    keys_.emplace((dir_ / "device-api-key").string());
    ASSERT_TRUE(keys_->Store(key));
    // Only this test's emulator, whatever else runs on the machine.
    monitor::MonitorOptions monitorOptions{
        .clock = &base::SystemClock(),
        .listProcesses =
            [feedPid](const std::vector<std::string>& names) {
              auto all = syscalls::GetProcessesByName(names);
              if (!all) return all;
              syscalls::ProcessesByName mine;
              for (auto& [processName, pids] : *all) {
                for (auto pid : pids) {
                  if (pid == feedPid) mine[processName].push_back(pid);
                }
              }
              return base::Result<syscalls::ProcessesByName>(std::move(mine));
            },
        .newConnector = {}};
    auto desktop = services::DesktopServices::New(
        {.events = &events_,
         .clock = &base::SystemClock(),
         .environment = {.IngestURL = server_->Endpoint(), .IngestTLS = false},
         .keys = &*keys_,
         .preferencesPath = (dir_ / "desktop-preferences.json").string(),
         .cachePath = (dir_ / "cache" / "cache.jsonl").string(),
         .lapSpoolDir = (dir_ / "lap-spool").string(),
         .runtimeOptions = {runtime::WithMonitorOptions(monitorOptions)}});
    ASSERT_TRUE(desktop) << desktop.error().Message();
    desktop_ = std::move(*desktop);
    ASSERT_TRUE(desktop_->Register(registry_));
  }

  // The emulator's session in the local view, once it lists it.
  std::optional<json> LocalSession() {
    return Eventually(
        [&]() -> std::optional<json> {
          auto sessions = registry_.Call("LocalLiveService", "GetSessions", json::array());
          if (!sessions) return std::nullopt;
          for (const auto& s : (*sessions)["sessions"]) {
            if (s["sourceId"] == sourceID_) return s;
          }
          return std::nullopt;
        },
        20s);
  }

  std::filesystem::path dir_;
  std::optional<connect::testing::DevServer> server_;
  std::optional<Feed> feed_;
  std::string sourceID_;
  std::optional<services::FileApiKeySource> keys_;
  RecordingSink events_;
  services::Registry registry_;
  // Declared last: stopped before the registry, the sink and the key source it uses.
  std::unique_ptr<services::DesktopServices> desktop_;
};

TEST_F(DesktopServicesTest, LocalLiveViewShowsWhatIsStreamed) {
  constexpr int kCars = 8;
  Start("desktop_services",
        {"rf2", "--cars", std::to_string(kCars), "--seed", "21", "--time-scale", "30"});
  if (HasFatalFailure()) return;
  auto& registry = registry_;
  auto& events = events_;
  auto& server = server_;
  const std::string& sourceID = sourceID_;

  auto started = registry.Call("ConnectorService", "Start", json::array());
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ((*started)["state"], "running");
  // Each transition, and each change of the instance list on the way, sends the status.
  auto states = events.States();
  states.erase(std::unique(states.begin(), states.end()), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running"}));

  // The local view lists the emulator's session with its whole field.
  auto session = LocalSession();
  ASSERT_TRUE(session) << "no local session for " << sourceID;
  const std::string serverName = (*session)["serverName"];

  // Table and positions against what the service rebuilt from the same records.
  ASSERT_TRUE(server->WaitFor(
      [&](const json& st) {
        return st["sessions"].contains(serverName) &&
               static_cast<int>(Drivers(st["sessions"][serverName]["session"]).size()) == kCars &&
               st["telemetry"].contains(serverName) &&
               static_cast<int>(st["telemetry"][serverName].size()) == kCars;
      },
      25s))
      << "the service did not rebuild " << serverName;
  auto table = registry.Call("LocalLiveService", "GetTable", json::array({serverName, sourceID}));
  ASSERT_TRUE(table);
  ASSERT_TRUE((*table)["drivers"].is_array());
  EXPECT_EQ((*table)["drivers"].size(), static_cast<std::size_t>(kCars));
  std::set<std::string> streamed;
  for (const auto& d : Drivers(server->Status()["sessions"][serverName]["session"])) {
    streamed.insert(d.name);
  }
  EXPECT_EQ(Names((*table)["drivers"], "driverName"), streamed);
  auto positions = Eventually(
      [&]() -> std::optional<json> {
        auto p =
            registry.Call("LocalLiveService", "GetPositions", json::array({serverName, sourceID}));
        if (!p || !(*p)["positions"].is_array() || (*p)["positions"].size() < kCars) {
          return std::nullopt;
        }
        return *p;
      },
      10s);
  ASSERT_TRUE(positions);
  std::set<std::uint64_t> tableIds;
  for (const auto& d : (*table)["drivers"]) {
    tableIds.insert(d["driverId"].get<std::uint64_t>());
  }
  std::set<std::uint64_t> positionIds;
  for (const auto& p : (*positions)["positions"]) {
    positionIds.insert(p["driverId"].get<std::uint64_t>());
  }
  EXPECT_EQ(positionIds, tableIds);
  auto samples = registry.Call("LocalLiveService", "GetTelemetrySince",
                               json::array({serverName, sourceID, json::array(), 0}));
  ASSERT_TRUE(samples);
  EXPECT_FALSE((*samples)["samples"].empty());

  // Stop ends the runtime promptly and clears the view.
  const auto stopAsked = std::chrono::steady_clock::now();
  auto stopped = registry.Call("ConnectorService", "Stop", json::array());
  ASSERT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 1s);
  EXPECT_EQ((*stopped)["state"], "stopped");
  auto after = registry.Call("LocalLiveService", "GetSessions", json::array());
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)["sessions"].empty());
  EXPECT_EQ(server->Status()["violationCount"], 0);
}

// A whole race with the local live view mirroring it into the cache: the desktop services live
// through every lap (the timing table's text grows with the laps and must never run away), every
// lap reaches the service once, and stopping stays quick at the end.
TEST_F(DesktopServicesTest, FollowsAWholeRaceWithTheLocalLiveViewOn) {
  constexpr int kCars = 12;
  constexpr int kLaps = 24;
  Start("desktop_services_race", {"rf2", "--cars", std::to_string(kCars), "--laps",
                                  std::to_string(kLaps), "--seed", "8", "--time-scale", "40"});
  if (HasFatalFailure()) return;
  auto started = registry_.Call("ConnectorService", "Start", json::array());
  ASSERT_TRUE(started) << started.error().Message();
  auto session = LocalSession();
  ASSERT_TRUE(session) << "no local session for " << sourceID_;
  const std::string serverName = (*session)["serverName"];
  const json tableArgs = json::array({serverName, sourceID_});

  // The local table follows the leader past lap 20.
  constexpr int kFollowedLaps = 21;
  auto table = Eventually(
      [&]() -> std::optional<json> {
        auto t = registry_.Call("LocalLiveService", "GetTable", tableArgs);
        if (!t || !(*t)["drivers"].is_array()) return std::nullopt;
        for (const auto& d : (*t)["drivers"]) {
          if (d.value("laps", 0) >= kFollowedLaps) return *t;
        }
        return std::nullopt;
      },
      150s);
  ASSERT_TRUE(table) << "the local table never showed lap " << kFollowedLaps;
  EXPECT_EQ((*table)["drivers"].size(), static_cast<std::size_t>(kCars));

  // Every completed lap reached the service exactly once.
  std::string lapGaps;
  const bool settled = server_->WaitFor(
      [&](const json& st) {
        if (!st["sessions"].contains(serverName)) return false;
        const auto drivers = Drivers(st["sessions"][serverName]["session"]);
        lapGaps = LapGaps(drivers, LapsByDriver(st, serverName));
        return lapGaps.empty();
      },
      20s);
  EXPECT_TRUE(settled) << lapGaps;
  std::size_t laps = 0;
  for (const auto& [driver, numbers] : LapsByDriver(server_->Status(), serverName)) {
    laps += numbers.size();
  }
  EXPECT_GE(laps, static_cast<std::size_t>(kCars * (kFollowedLaps - 2)));

  const auto stopAsked = std::chrono::steady_clock::now();
  auto stopped = registry_.Call("ConnectorService", "Stop", json::array());
  ASSERT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 2s);
  EXPECT_EQ(server_->Status()["violationCount"], 0);
}

}  // namespace
}  // namespace stintra::e2e
