// simfeed as Le Mans Ultimate publishing its own "LMU_Data" -> stintra-agent -> ingest dev
// server: the game is read without the plug-in, its offline session streams under the player's
// name with every car's telemetry, and every completed lap arrives once, also while the game
// leaves writes half done. The mapping's name is one per machine, so this test holds a resource
// lock of its own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "chain.h"

namespace stintra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kTimeScale = 30;
constexpr std::string_view kOfflinePrefix = "rf2:client:";

struct Case {
  std::string name;
  int cars = 0;
  std::uint64_t seed = 0;
  std::vector<std::string> extra{};  // more simfeed options
};

class Lmu : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    server_ = StartDevServer(key_);
    ASSERT_TRUE(server_);
  }

  // Whether the service rebuilds `serverName` with `cars` drivers, a driver past two laps and
  // telemetry.
  bool RaceArrives(const std::string& serverName, int cars) {
    return server_->WaitFor(
        [&](const json& st) {
          if (!st["sessions"].contains(serverName) || !st["telemetry"].contains(serverName)) {
            return false;
          }
          const auto drivers = Drivers(st["sessions"][serverName]["session"]);
          int most = 0;
          for (const auto& d : drivers)
            most = std::max(most, d.laps);
          return static_cast<int>(drivers.size()) == cars && most >= 2;
        },
        25s);
  }

  // Every lap of `serverName` in `status` once, each one the emulated race completed, with its
  // time; the number checked.
  static int CheckLapsOnce(const json& status, const std::string& serverName,
                           const simfeed::RaceOptions& race, double raceSeconds) {
    const auto truth = LapTimes(race, {}, raceSeconds);
    std::set<std::pair<long long, long long>> keys;
    int laps = 0;
    for (const auto& l : status["laps"]) {
      if (l["serverName"] != serverName) continue;
      ++laps;
      const std::string name = l["frame"].value("driverName", "");
      const int lap = static_cast<int>(Int(l["lapNumber"]));
      EXPECT_TRUE(keys.insert({Int(l["driverId"]), lap}).second) << name << " lap " << lap;
      const auto want = truth.find({name, lap});
      if (want == truth.end()) {
        ADD_FAILURE() << name << " lap " << lap << " was never completed in the emulator";
        continue;
      }
      EXPECT_NEAR(static_cast<double>(Int(l["frame"]["lapTimeMs"])), want->second * 1000, 2)
          << name << " lap " << lap;
    }
    return laps;
  }

  const std::string key_ = RandomKey();
  std::optional<connect::testing::DevServer> server_;
};

TEST_P(Lmu, EveryCarStreamsAndEveryLapArrivesOnce) {
  const Case& c = GetParam();
  const auto dir = TestDir("lmu-" + c.name);
  std::vector<std::string> args{"lmu",
                                "--cars",
                                std::to_string(c.cars),
                                "--seed",
                                std::to_string(c.seed),
                                "--time-scale",
                                fmt::format("{}", kTimeScale)};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  auto feed = StartFeed(args, dir);
  ASSERT_TRUE(feed);
  const auto feedStarted = std::chrono::steady_clock::now();
  const auto announced = ParseAnnouncement(feed->firstLine);
  ASSERT_TRUE(announced) << feed->firstLine;
  // The game's own mapping, and none of the plug-in's buffers.
  const auto& names = announced->mappings;
  EXPECT_TRUE(std::ranges::any_of(names, [](const auto& n) { return n.ends_with("LMU_Data"); }))
      << feed->firstLine;
  EXPECT_FALSE(std::ranges::any_of(names, [](const auto& n) { return n.contains("rFactor2"); }))
      << feed->firstLine;

  Child agent = StartAgent(*server_, key_, {"--pid", announced->pid}, dir);
  const auto statusPort = AgentStatusPort(agent);
  ASSERT_TRUE(statusPort);
  const std::string sourceID = "rf2:" + announced->pid;
  const auto streamingAs = WaitForStreaming(agent, *statusPort, sourceID, 20s);
  ASSERT_TRUE(streamingAs);
  const std::string serverName = *streamingAs;
  EXPECT_TRUE(serverName.starts_with(kOfflinePrefix)) << serverName;
  const auto instances = AgentInstances(*statusPort);
  ASSERT_TRUE(instances);
  for (const auto& i : *instances) {
    if (i["sourceID"] != sourceID) continue;
    EXPECT_EQ(i["game"], "rf2");
    EXPECT_EQ(i["processName"], "Le Mans Ultimate.exe");
    EXPECT_EQ(i.value("interface", ""), "LMU shared memory") << i.dump();
  }
  ASSERT_TRUE(RaceArrives(serverName, c.cars))
      << "the service did not rebuild " << serverName << "; agent stderr:\n"
      << agent.Stderr();

  // Freeze the race: the service must reach this moment with every lap completed up to it.
  feed->child.Signal(SIGSTOP);
  const double raceSeconds =
      (std::chrono::duration<double>(std::chrono::steady_clock::now() - feedStarted).count() + 1) *
      kTimeScale;
  json status;
  std::vector<SeenDriver> drivers;
  std::string lapGaps = "nothing looked at";
  EXPECT_TRUE(server_->WaitFor(
      [&](const json& st) {
        status = st;
        drivers = Drivers(st["sessions"][serverName]["session"]);
        lapGaps = LapGaps(drivers, LapsByDriver(st, serverName));
        return lapGaps.empty();
      },
      15s))
      << lapGaps;

  const simfeed::RaceOptions race{.cars = c.cars, .seed = c.seed};
  std::string why;
  EXPECT_TRUE(FindMoment(race, {}, drivers, raceSeconds, &why))
      << "the rebuilt session of " << serverName << " is no moment of the emulated race: " << why;
  const int laps = CheckLapsOnce(status, serverName, race, raceSeconds);
  EXPECT_GT(laps, 0);
  fmt::print("{}: {} drivers, {} laps checked\n", serverName, drivers.size(), laps);
  EXPECT_EQ(status["duplicateLaps"], 0);
  EXPECT_EQ(status["violationCount"], 0) << status["violations"].dump(2);
  EXPECT_EQ(static_cast<int>(status["telemetry"][serverName].size()), c.cars);

  feed->child.Signal(SIGCONT);
  EXPECT_EQ(agent.Stop(), 0) << agent.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Races, Lmu,
    ::testing::Values(Case{.name = "field", .cars = 24, .seed = 41},
                      Case{.name = "torn", .cars = 12, .seed = 42, .extra = {"--torn-writes"}}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace stintra::e2e
