// simfeed as the rFactor 2 or Le Mans Ultimate game -> stintra-agent -> ingest dev server: the
// game is found under its executable name, read through the plug-in's bare buffer names, and
// its sessions stream under the server's name online and under the player's offline. The game's
// bare names are one per machine, so these tests hold a resource lock of their own.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chain.h"

namespace stintra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kOfflinePrefix = "rf2:client:";
constexpr std::string_view kServerName = "Simfeed Endurance Server";  // simfeed's

class Rf2Client : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartDevServer(key_);
    ASSERT_TRUE(server_);
  }

  // The agent's entry for `sourceID` once it streams; null (and a test failure) otherwise.
  static json StreamingEntry(const Child& agent, int statusPort, const std::string& sourceID) {
    if (!WaitForStreaming(agent, statusPort, sourceID, 20s)) return nullptr;
    const auto instances = AgentInstances(statusPort);
    if (!instances) return nullptr;
    for (const auto& i : *instances) {
      if (i["sourceID"] == sourceID) return i;
    }
    return nullptr;
  }

  // Whether the service rebuilds `serverName` with `drivers` drivers and receives its
  // telemetry; the drivers' names in `names`.
  bool ServiceHolds(const std::string& serverName, int drivers,
                    std::vector<std::string>* names = nullptr) {
    return server_->WaitFor(
        [&](const json& st) {
          if (!st["sessions"].contains(serverName) || !st["telemetry"].contains(serverName)) {
            return false;
          }
          const auto seen = Drivers(st["sessions"][serverName]["session"]);
          if (names != nullptr) {
            names->clear();
            for (const auto& d : seen)
              names->push_back(d.name);
          }
          return static_cast<int>(seen.size()) == drivers;
        },
        25s);
  }

  const std::string key_ = RandomKey();
  std::optional<connect::testing::DevServer> server_;
};

std::vector<std::string> GameFeed(std::string_view exe, std::string_view gameMode, int cars,
                                  int seed) {
  return {"rf2",          "--client",
          "--exe-name",   std::string(exe),
          "--cars",       std::to_string(cars),
          "--seed",       std::to_string(seed),
          "--game-mode",  std::string(gameMode),
          "--time-scale", "30"};
}

TEST_F(Rf2Client, OfflineAndOnlineSessionsStream) {
  const struct {
    std::string name;
    std::string_view exe;
    std::string_view gameMode;
    bool offline;
  } cases[] = {
      {"lmu-offline", "Le Mans Ultimate.exe", "single", true},
      {"rf2-online", "rFactor2.exe", "client", false},
  };
  constexpr int kCars = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = TestDir("rf2-client-" + c.name);
    auto feed = StartFeed(GameFeed(c.exe, c.gameMode, kCars, 31), dir);
    ASSERT_TRUE(feed);
    const auto announced = ParseAnnouncement(feed->firstLine);
    ASSERT_TRUE(announced) << feed->firstLine;
    // The game's plug-in maps the bare names.
    EXPECT_NE(std::ranges::find(announced->mappings, "$rFactor2SMMP_Scoring$"),
              announced->mappings.end())
        << feed->firstLine;

    Child agent = StartAgent(*server_, key_, {"--pid", announced->pid}, dir);
    const auto statusPort = AgentStatusPort(agent);
    ASSERT_TRUE(statusPort);
    const std::string sourceID = "rf2:" + announced->pid;
    const json entry = StreamingEntry(agent, *statusPort, sourceID);
    ASSERT_FALSE(entry.is_null());
    // One value on the wire for both rFactor 2 kinds; the process name tells the game.
    EXPECT_EQ(entry["game"], "rf2");
    EXPECT_EQ(entry["processName"], c.exe);
    const std::string serverName = entry["serverName"];

    std::vector<std::string> drivers;
    ASSERT_TRUE(ServiceHolds(serverName, kCars, &drivers))
        << "the service did not rebuild " << serverName << "; agent stderr:\n"
        << agent.Stderr();
    if (c.offline) {
      // Named after the player, who is one of the session's drivers.
      ASSERT_TRUE(serverName.starts_with(kOfflinePrefix)) << serverName;
      const std::string player = serverName.substr(kOfflinePrefix.size());
      EXPECT_NE(std::ranges::find(drivers, player), drivers.end()) << serverName;
    } else {
      EXPECT_EQ(serverName, kServerName);
    }
    EXPECT_EQ(agent.Stop(), 0) << agent.Stderr();
    feed->child.Stop();  // the next feed maps the same names
  }
}

TEST_F(Rf2Client, GameAndDedicatedServerEachReadTheirOwnBuffers) {
  // Told apart by their fields: six cars on the server, three in the game's offline session.
  const auto dir = TestDir("rf2-client-beside-server");
  auto dedicated = StartFeed({"rf2", "--cars", "6", "--seed", "33", "--time-scale", "30"}, dir);
  ASSERT_TRUE(dedicated);
  std::filesystem::create_directories(dir / "game");
  auto game = StartFeed(GameFeed("rFactor2.exe", "single", 3, 34), dir / "game");
  ASSERT_TRUE(game);
  const auto serverFeed = ParseAnnouncement(dedicated->firstLine);
  const auto gameFeed = ParseAnnouncement(game->firstLine);
  ASSERT_TRUE(serverFeed && gameFeed);

  Child agent = StartAgent(*server_, key_, {"--pid", serverFeed->pid, "--pid", gameFeed->pid}, dir);
  const auto statusPort = AgentStatusPort(agent);
  ASSERT_TRUE(statusPort);
  const json serverEntry = StreamingEntry(agent, *statusPort, "rf2:" + serverFeed->pid);
  const json gameEntry = StreamingEntry(agent, *statusPort, "rf2:" + gameFeed->pid);
  ASSERT_FALSE(serverEntry.is_null() || gameEntry.is_null());

  EXPECT_EQ(serverEntry["processName"], "rFactor2 Dedicated.exe");
  EXPECT_EQ(serverEntry["serverName"], kServerName);
  EXPECT_EQ(gameEntry["processName"], "rFactor2.exe");
  const std::string gameName = gameEntry["serverName"];
  EXPECT_TRUE(gameName.starts_with(kOfflinePrefix)) << gameName;

  EXPECT_TRUE(ServiceHolds(std::string(kServerName), 6)) << agent.Stderr();
  EXPECT_TRUE(ServiceHolds(gameName, 3)) << agent.Stderr();
  const auto instances = AgentInstances(*statusPort);
  ASSERT_TRUE(instances);
  for (const auto& i : *instances) {
    const int want = i["sourceID"] == "rf2:" + serverFeed->pid ? 6 : 3;
    EXPECT_EQ(i["drivers"], want) << i.dump();
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.Stderr();
}

}  // namespace
}  // namespace stintra::e2e
