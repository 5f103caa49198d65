// simfeed -> stintra-agent -> ingest dev server, one emulated source per test: what the
// service rebuilt must be what the emulator published, every completed lap must arrive once,
// and the service must see no protocol violation.

#include "chain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>

#include "http_get.h"
#include "truth.h"

namespace stintra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kTimeScale = 30;

struct Source {
  std::string name;  // folder and instance naming
  std::string kind;  // simfeed's
  int cars = 0;
  std::uint64_t seed = 0;
  int wantDrivers = 0;        // in the rebuilt session
  int wantTelemetryCars = 0;  // cars with telemetry
  bool wantLaps = true;       // the source reports lap times, so lap frames are cut
  Conventions how{};
  int stopSignal = SIGTERM;  // how the agent is asked to stop
};

class Chain : public ::testing::Test {
 protected:
  void Run(const Source& src);
};

void Chain::Run(const Source& src) {
  const auto dir = TestDir(src.name);
  const std::string key = RandomKey();
  auto server = StartDevServer(key);
  ASSERT_TRUE(server);

  std::vector<std::string> feedArgs{src.kind,
                                    "--cars",
                                    std::to_string(src.cars),
                                    "--seed",
                                    std::to_string(src.seed),
                                    "--time-scale",
                                    fmt::format("{}", kTimeScale)};
  if (src.kind == "acserver") feedArgs.insert(feedArgs.end(), {"--port", "0"});
  auto feed = StartFeed(feedArgs, dir);
  ASSERT_TRUE(feed);
  const auto feedStarted = std::chrono::steady_clock::now();
  const auto announced = ParseAnnouncement(feed->firstLine);
  ASSERT_TRUE(announced) << feed->firstLine;
  const std::string feedPid = announced->pid;

  std::vector<std::string> attach{"--pid", feedPid};
  std::string sourceID = fmt::format("{}:{}", src.kind, feedPid);
  if (src.kind == "acserver") {
    // Attached through the configuration file; the --pid above names no simulator, so no
    // other simulator on this machine is picked up.
    ASSERT_FALSE(announced->udp.empty()) << feed->firstLine;
    std::ofstream(dir / "agent.yaml") << "acsp:\n  - name: e2e\n    listen_udp_port: 0\n"
                                      << "    server_address: " << announced->udp << "\n";
    attach.insert(attach.end(), {"--config", (dir / "agent.yaml").string()});
    sourceID = "ac_dedicated:e2e";
  }
  Child agent = StartAgent(*server, key, attach, dir);
  auto statusPort = AgentStatusPort(agent);
  ASSERT_TRUE(statusPort);

  // The agent lists the instance with the server name of its sessions.
  const auto streamingAs = WaitForStreaming(agent, *statusPort, sourceID, 20s);
  ASSERT_TRUE(streamingAs);
  const std::string serverName = *streamingAs;

  // The service rebuilds the session and sees laps being completed and cars' telemetry.
  ASSERT_TRUE(server->WaitFor(
      [&](const json& st) {
        if (!st["sessions"].contains(serverName)) return false;
        const auto drivers = Drivers(st["sessions"][serverName]["session"]);
        int most = 0;
        for (const auto& d : drivers)
          most = std::max(most, d.laps);
        return static_cast<int>(drivers.size()) == src.wantDrivers && most >= 2 &&
               st["telemetry"].contains(serverName);
      },
      25s))
      << "the service did not rebuild " << serverName << "; agent stderr:\n"
      << agent.Stderr();

  auto ready = HttpGet(*statusPort, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_NE(ready->body.find(R"("state":"sending")"), std::string::npos) << ready->body;

  // Freeze the race: from now on the emulator's truth is one moment, which the service must
  // reach with every lap completed up to it.
  feed->child.Signal(SIGSTOP);
  const double raceSeconds =
      (std::chrono::duration<double>(std::chrono::steady_clock::now() - feedStarted).count() + 1) *
      kTimeScale;
  json status;
  std::vector<SeenDriver> drivers;
  std::string lapGaps = "nothing looked at";
  const bool settled = server->WaitFor(
      [&](const json& st) {
        status = st;
        drivers = Drivers(st["sessions"][serverName]["session"]);
        lapGaps = src.wantLaps ? LapGaps(drivers, LapsByDriver(st, serverName)) : "";
        return lapGaps.empty();
      },
      15s);
  EXPECT_TRUE(settled) << lapGaps;

  std::string why;
  const simfeed::RaceOptions race{.cars = src.cars, .seed = src.seed};
  auto moment = FindMoment(race, src.how, drivers, raceSeconds, &why);
  EXPECT_TRUE(moment) << "the rebuilt session of " << serverName
                      << " is no moment of the emulated race: " << why;

  // Every lap once, with the time the emulator gave it.
  std::set<std::pair<long long, long long>> keys;
  const auto truthLaps = LapTimes(race, src.how, raceSeconds);
  int laps = 0;
  for (const auto& l : status["laps"]) {
    if (l["serverName"] != serverName) continue;
    ++laps;
    const std::string name = l["frame"].value("driverName", "");
    const int lap = static_cast<int>(Int(l["lapNumber"]));
    EXPECT_TRUE(keys.insert({Int(l["driverId"]), lap}).second) << name << " lap " << lap;
    // A count of laps started closes lap N - 1 when it turns N.
    auto truth = truthLaps.find({name, src.how.lapsStarted ? lap - 1 : lap});
    if (truth == truthLaps.end()) {
      ADD_FAILURE() << name << " lap " << lap << " was never completed in the emulator";
      continue;
    }
    EXPECT_NEAR(static_cast<double>(Int(l["frame"]["lapTimeMs"])), truth->second * 1000, 2)
        << name << " lap " << lap;
  }
  EXPECT_EQ(laps > 0, src.wantLaps);
  fmt::print("{}: {} drivers match the race at {:.2f}s; {} laps checked\n", serverName,
             drivers.size(), moment.value_or(-1), laps);
  EXPECT_EQ(status["duplicateLaps"], 0);
  EXPECT_EQ(status["violationCount"], 0) << status["violations"].dump(2);
  EXPECT_EQ(static_cast<int>(status["telemetry"][serverName].size()), src.wantTelemetryCars);

  // SIGTERM or SIGINT ends the agent cleanly and promptly.
  agent.Signal(src.stopSignal);
  const auto stopAsked = std::chrono::steady_clock::now();
  auto exit = agent.WaitExit(10s);
  ASSERT_TRUE(exit) << "the agent did not stop";
  EXPECT_EQ(*exit, 0) << agent.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 2s);
  EXPECT_EQ(agent.Stderr().find(key), std::string::npos) << "the API key was shown";
}

TEST_F(Chain, RFactor2DedicatedServer) {
  Run({.name = "rf2",
       .kind = "rf2",
       .cars = 24,
       .seed = 11,
       .wantDrivers = 24,
       .wantTelemetryCars = 24});
}

TEST_F(Chain, IRacing) {
  // Telemetry of the player's car only; the lap count is iRacing's laps started.
  Run({.name = "iracing",
       .kind = "iracing",
       .cars = 12,
       .seed = 12,
       .wantDrivers = 12,
       .wantTelemetryCars = 1,
       .how = {.lapsStarted = true}});
}

TEST_F(Chain, AssettoCorsaClient) {
  // Only the player's car, named by first name.
  Run({.name = "ac",
       .kind = "ac",
       .cars = 8,
       .seed = 13,
       .wantDrivers = 1,
       .wantTelemetryCars = 1,
       .how = {.firstNames = true},
       .stopSignal = SIGINT});
}

TEST_F(Chain, AssettoCorsaDedicatedServer) {
  // The plug-in protocol reports no places; each lap comes with its time.
  Run({.name = "acserver",
       .kind = "acserver",
       .cars = 8,
       .seed = 14,
       .wantDrivers = 8,
       .wantTelemetryCars = 8,
       .how = {.places = false},
       .stopSignal = SIGINT});
}

}  // namespace
}  // namespace stintra::e2e
