#include "agent/live_view.h"

#include <gtest/gtest.h>

namespace stintra::agent {
namespace {

using namespace std::chrono_literals;

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  return out;
}

LiveFrame ExampleFrame() {
  auto session = std::make_shared<model::Session>();
  session->ServerName = "Club Race";
  session->Drivers = {
      {.ID = 1, .Name = "Third Driver", .TotalLaps = 4, .Place = 3, .TimeBehindLeader = 4.5},
      {.ID = 2, .Name = "Leader Driver", .TotalLaps = 5, .LastLapTime = 92.3456, .Place = 1},
      {.ID = 3, .Name = "Lapped Driver", .TotalLaps = 4, .Place = 4, .LapsBehindLeader = 1},
      {.ID = 4, .Name = "Second Driver", .TotalLaps = 5, .Place = 2, .TimeBehindLeader = 1.25},
  };
  LiveFrame f;
  f.title = "stintra-agent test";
  LiveInstance inst;
  inst.status = {.SourceID = "rf2:42", .Game = "rf2", .ServerName = "Club Race", .Drivers = 4};
  inst.readiness = "sending";
  inst.stats = SenderStats{.sourceID = "rf2:42",
                           .handed = {10, 5000, 7},
                           .queued = StreamCounts{0, 12, 1},
                           .lapsSetAside = 2,
                           .lastSession = session};
  inst.rates = {5, 1200, 0.5};
  f.instances.push_back(inst);
  f.log = {"2024/03/01 18:05:09 connected"};
  return f;
}

TEST(RenderLiveView, ShowsInstancesRatesQueuesAndTheTopOfTheTimingTable) {
  const std::string view = Joined(RenderLiveView(ExampleFrame(), 200, 3));
  for (const char* want : {"stintra-agent test", "rf2:42", "sending", "Club Race", "1200.0",
                           "0/12/1 (2 refused)", "P1  Leader Driver", "last 1:32.346",
                           "P2  Second Driver", "+1.250", "P3  Third Driver", "connected"}) {
    EXPECT_NE(view.find(want), std::string::npos) << want << " in\n" << view;
  }
  EXPECT_EQ(view.find("Lapped Driver"), std::string::npos) << "only the top three";
  EXPECT_LT(view.find("P1 "), view.find("P2 "));
  EXPECT_LT(view.find("P2 "), view.find("P3 "));
}

TEST(RenderLiveView, LongNamesStillLeaveABlankBetweenColumns) {
  LiveFrame f = ExampleFrame();
  f.instances[0].status.SourceID = "ac_dedicated:a-very-long-server-name";
  f.instances[0].status.Game = "ac_dedicated";
  const std::string row = RenderLiveView(f, 200)[3];
  EXPECT_NE(row.find("ac_dedicated:a-very-long- ac_dedicated "), std::string::npos) << row;
}

TEST(RenderLiveView, NoLineIsWiderThanTheTerminal) {
  for (const auto& line : RenderLiveView(ExampleFrame(), 40))
    EXPECT_LE(line.size(), 40u) << line;
}

TEST(RenderLiveView, SaysSoWhenNothingIsFound) {
  const std::string view = Joined(RenderLiveView(LiveFrame{.title = "t"}, 100));
  EXPECT_NE(view.find("no simulator or dedicated server found yet"), std::string::npos);
}

TEST(FitColumns, CutsAtCodePointsNotBytes) {
  EXPECT_EQ(FitColumns("abcdef", 3), "abc");
  EXPECT_EQ(FitColumns("Zoë Kühn", 4), "Zoë ");
  EXPECT_EQ(FitColumns("ab", 5), "ab");
  EXPECT_EQ(FitColumns("ab", 0), "");
}

TEST(RateMeter, GivesRecordsPerSecondSinceTheLastUpdate) {
  RateMeter meter;
  const base::Instant t0{};
  std::map<std::string, SenderStats> stats{{"a", {.sourceID = "a", .handed = {10, 100, 1}}}};
  EXPECT_TRUE(meter.Update(stats, t0).empty()) << "no rate before a second look";
  stats["a"].handed = {15, 600, 2};
  const auto rates = meter.Update(stats, t0 + 2s);
  EXPECT_DOUBLE_EQ(rates.at("a").sessions, 2.5);
  EXPECT_DOUBLE_EQ(rates.at("a").telemetry, 250);
  EXPECT_DOUBLE_EQ(rates.at("a").laps, 0.5);
}

}  // namespace
}  // namespace stintra::agent
