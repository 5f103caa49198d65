#include "monitor/instance.h"

#include <gtest/gtest.h>

#include "monitor/instance_handler.h"
#include "monitor/process_table.h"
#include "monitor/test_support.h"

namespace stintra::monitor {
namespace {

using testing::ClosingHandler;
using testing::Journal;
using testing::RecordingHandler;
using testing::Sample;
using testing::SessionOn;

TEST(InstanceTest, SourceIdPrefersTheIdThenFollowsTheGame) {
  const struct {
    Instance instance;
    std::string source_id;
  } cases[] = {
      {{.ID = "rf2:4312", .PID = 99, .Game = Game::kRF2}, "rf2:4312"},
      {{.Name = "club", .Game = Game::kACDedicated}, "ac_dedicated:club"},
      {{.PID = 7, .Game = Game::kRF2}, "rf2:7"},
      {{.PID = 7, .Game = Game::kAC}, "ac"},
      {{.PID = 7, .Game = Game::kIRacing}, "iracing"},
      {{.Name = "x", .Game = static_cast<Game>(200)}, "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.instance.SourceID(), c.source_id);
}

TEST(InstanceTest, ProcessTableComparesNamesExactly) {
  EXPECT_EQ(GameOfProcess("rFactor2 Dedicated.exe"), Game::kRF2);
  EXPECT_EQ(GameOfProcess("iRacingSim64DX11.exe"), Game::kIRacing);
  EXPECT_EQ(GameOfProcess("iRacingSim64DX12.exe"), Game::kIRacing);
  EXPECT_EQ(GameOfProcess("acs.exe"), Game::kAC);
  for (const char* other : {"ACS.EXE", "acs", "acs.exe ", "iracingsim64dx11.exe", ""}) {
    EXPECT_EQ(GameOfProcess(other), std::nullopt) << other;
  }
}

TEST(InstanceTest, TheRF2GamesAreRF2OnTheWire) {
  EXPECT_EQ(GameOfProcess("rFactor2.exe"), Game::kRF2Client);
  EXPECT_EQ(GameOfProcess("Le Mans Ultimate.exe"), Game::kLMU);
  for (const char* other : {"rfactor2.exe", "Le Mans Ultimate", "LMU.exe"}) {
    EXPECT_EQ(GameOfProcess(other), std::nullopt) << other;
  }
  EXPECT_EQ(GameName(Game::kRF2Client), "rf2");
  EXPECT_EQ(GameName(Game::kLMU), "rf2");
  EXPECT_EQ((Instance{.PID = 8, .Game = Game::kLMU}).SourceID(), "rf2:8");
  EXPECT_EQ((Instance{.PID = 7, .Game = Game::kRF2Client}).SourceID(), "rf2:7");
}

TEST(InstanceHandlerTest, PassesEachRecordToItsHandlersInOrder) {
  auto journal = std::make_shared<Journal>();
  InstanceHandler group({std::make_shared<RecordingHandler>("A", journal),
                         std::make_shared<RecordingHandler>("B", journal)});
  group.HandleTelemetry(Sample(3));
  group.HandleSession(SessionOn("S"));
  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"A telemetry 3", "B telemetry 3",
                                                          "A session S", "B session S"}));
  EXPECT_TRUE(group.Close()) << "no closer: success";
}

TEST(InstanceHandlerTest, CloseReportsTheClosersResult) {
  auto journal = std::make_shared<Journal>();
  InstanceHandler group({}, std::make_shared<ClosingHandler>("C", journal));
  auto closed = group.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "close failed");
  EXPECT_EQ(journal->Entries(), std::vector<std::string>{"C close"});
}

}  // namespace
}  // namespace stintra::monitor
