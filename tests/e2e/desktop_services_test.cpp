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

TEST(DesktopServices, LocalLiveViewShowsWhatIsStreamed) {
  constexpr int kCars = 8;
  const auto dir = TestDir("desktop_services");
  const std::string key = RandomKey();
  auto server = StartDevServer(key);
  ASSERT_TRUE(server);
  auto feed = StartFeed(
      {"rf2", "--cars", std::to_string(kCars), "--seed", "21", "--time-scale", "30"}, dir);
  ASSERT_TRUE(feed);
  const auto announced = ParseAnnouncement(feed->firstLine);
  ASSERT_TRUE(announced) << feed->firstLine;
  const std::uint32_t feedPid = static_cast<std::uint32_t>(std::stoul(announced->pid));
  const std::string sourceID = fmt::format("rf2:{}", feedPid);

  services::FileApiKeySource keys((dir / "device-api-key").string());
  ASSERT_TRUE(keys.Store(key));
  RecordingSink events;
  // Only this test's emulator, whatever else runs on the machine.
  monitor::MonitorOptions monitorOptions{
      .clock = &base::SystemClock(),
      .listProcesses =
          [feedPid](const std::vector<std::string>& names) {
            auto all = syscalls::GetProcessesByName(names);
            if (!all) return all;
            syscalls::ProcessesByName mine;
            for (auto& [name, pids] : *all) {
              for (auto pid : pids) {
                if (pid == feedPid) mine[name].push_back(pid);
              }
            }
            return base::Result<syscalls::ProcessesByName>(std::move(mine));
          },
      .newConnector = {}};
  auto desktop = services::DesktopServices::New(
      {.events = &events,
       .clock = &base::SystemClock(),
       .environment = {.IngestURL = server->Endpoint(), .IngestTLS = false},
       .keys = &keys,
       .preferencesPath = (dir / "desktop-preferences.json").string(),
       .cachePath = (dir / "cache" / "cache.jsonl").string(),
       .lapSpoolDir = (dir / "lap-spool").string(),
       .runtimeOptions = {runtime::WithMonitorOptions(monitorOptions)}});
  ASSERT_TRUE(desktop) << desktop.error().Message();
  services::Registry registry;
  ASSERT_TRUE((*desktop)->Register(registry));

  auto started = registry.Call("ConnectorService", "Start", json::array());
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ((*started)["state"], "running");
  // Each transition, and each change of the instance list on the way, sends the status.
  auto states = events.States();
  states.erase(std::unique(states.begin(), states.end()), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running"}));

  // The local view lists the emulator's session with its whole field.
  auto session = Eventually(
      [&]() -> std::optional<json> {
        auto sessions = registry.Call("LocalLiveService", "GetSessions", json::array());
        if (!sessions) return std::nullopt;
        for (const auto& s : (*sessions)["sessions"]) {
          if (s["sourceId"] == sourceID) return s;
        }
        return std::nullopt;
      },
      20s);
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

}  // namespace
}  // namespace stintra::e2e
