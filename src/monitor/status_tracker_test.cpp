#include "monitor/status_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/test_support.h"

namespace stintra::monitor {
namespace {

using testing::Sample;
using testing::SessionOn;

Instance Iracing(std::uint32_t pid) {
  return Instance{.ID = "iracing:" + std::to_string(pid),
                  .PID = pid,
                  .ProcessName = "iRacingSim64DX11.exe",
                  .Game = Game::kIRacing};
}

// Counts fires and keeps the last snapshot.
struct Fires {
  void Attach(StatusTracker& tracker) {
    tracker.AddOnChange([this](const std::vector<InstanceStatus>& s) {
      ++count;
      last = s;
    });
  }
  int count = 0;
  std::vector<InstanceStatus> last;
};

TEST(StatusTrackerTest, AddFiresOnceWithAFreshRecord) {
  StatusTracker tracker;
  Fires fires;
  fires.Attach(tracker);
  tracker.Add(Iracing(100));
  EXPECT_EQ(fires.count, 1);
  EXPECT_EQ(fires.last, (std::vector<InstanceStatus>{{.SourceID = "iracing:100",
                                                      .Game = "iracing",
                                                      .ProcessName = "iRacingSim64DX11.exe",
                                                      .PID = 100}}));
}

TEST(StatusTrackerTest, StatusHandlerFiresOnlyOnChange) {
  auto tracker = std::make_shared<StatusTracker>();
  tracker->Add(Iracing(100));
  Fires fires;
  fires.Attach(*tracker);
  StatusHandler handler(tracker, "iracing:100");

  for (int i = 0; i < 100; ++i)
    handler.HandleTelemetry(Sample(1));
  EXPECT_EQ(fires.count, 1);
  EXPECT_TRUE(fires.last.at(0).Streaming);

  struct Step {
    std::string server;
    int drivers;
    int fires_after;
  };
  for (const Step& step : std::vector<Step>{{"A", 3, 2},  // first session
                                            {"A", 3, 2},  // same name and count
                                            {"A", 4, 3},  // a driver joined
                                            {"B", 4, 4},  // another server
                                            {"B", 4, 4}}) {
    handler.HandleSession(SessionOn(step.server, step.drivers));
    EXPECT_EQ(fires.count, step.fires_after) << step.server << " " << step.drivers;
  }
  EXPECT_EQ(fires.last.at(0).ServerName, "B");
  EXPECT_EQ(fires.last.at(0).Drivers, 4);
}

TEST(StatusTrackerTest, ChangesOfUnknownSourcesFireNothing) {
  StatusTracker tracker;
  Fires fires;
  fires.Attach(tracker);
  tracker.Remove("iracing:1");
  tracker.MarkTelemetry("iracing:1");
  tracker.UpdateSession("iracing:1", "A", 2);
  EXPECT_EQ(fires.count, 0);
  EXPECT_TRUE(tracker.Snapshot().empty());

  tracker.Add(Iracing(1));
  tracker.Remove("iracing:1");
  EXPECT_EQ(fires.count, 2);
  EXPECT_TRUE(fires.last.empty());
  tracker.Clear();
  EXPECT_EQ(fires.count, 3) << "clear always fires";
}

TEST(StatusTrackerTest, ReAddingASourceStartsItsRecordAfresh) {
  StatusTracker tracker;
  tracker.Add(Iracing(1));
  tracker.MarkTelemetry("iracing:1");
  tracker.UpdateSession("iracing:1", "A", 2);
  tracker.Add(Iracing(1));
  EXPECT_EQ(tracker.Snapshot(), (std::vector<InstanceStatus>{{.SourceID = "iracing:1",
                                                              .Game = "iracing",
                                                              .ProcessName = "iRacingSim64DX11.exe",
                                                              .PID = 1}}));
}

TEST(StatusTrackerTest, PrimaryCallbackFirstThenOthersInOrderWithoutLock) {
  StatusTracker tracker;
  std::vector<std::string> calls;
  tracker.AddOnChange([&](const auto&) { calls.push_back("first added"); });
  tracker.SetOnChange([&](const auto& snapshot) {
    // Calling back into the tracker from a callback must not deadlock.
    EXPECT_EQ(tracker.Snapshot(), snapshot);
    tracker.MarkTelemetry("none");
    calls.push_back("primary");
  });
  tracker.AddOnChange(nullptr);
  tracker.AddOnChange([&](const auto&) { calls.push_back("second added"); });
  tracker.Add(Iracing(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"primary", "first added", "second added"}));

  calls.clear();
  tracker.SetOnChange(nullptr);
  tracker.Remove("iracing:1");
  EXPECT_EQ(calls, (std::vector<std::string>{"first added", "second added"}));
}

TEST(StatusTrackerTest, JsonUsesTheRecordNames) {
  const nlohmann::json j = InstanceStatus{.SourceID = "rf2:7",
                                          .Game = "rf2",
                                          .ProcessName = "rFactor2 Dedicated.exe",
                                          .PID = 7,
                                          .Streaming = true,
                                          .ServerName = "Club",
                                          .Drivers = 12};
  EXPECT_EQ(j, nlohmann::json::parse(R"({"sourceID":"rf2:7","game":"rf2",
      "processName":"rFactor2 Dedicated.exe","pid":7,"streaming":true,"serverName":"Club",
      "drivers":12})"));
  EXPECT_EQ(j.get<InstanceStatus>(), (InstanceStatus{.SourceID = "rf2:7",
                                                     .Game = "rf2",
                                                     .ProcessName = "rFactor2 Dedicated.exe",
                                                     .PID = 7,
                                                     .Streaming = true,
                                                     .ServerName = "Club",
                                                     .Drivers = 12}));
}

}  // namespace
}  // namespace stintra::monitor
