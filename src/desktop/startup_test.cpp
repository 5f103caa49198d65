#include "desktop/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace stintra::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Records each step; the failures to play are set per case.
class FakeSteps final : public StartupSteps {
 public:
  std::vector<std::string> calls;
  bool listenerBusy = false;
  bool updaterFails = false;
  bool preferencesUnreadable = false;
  bool loopFails = false;
  StartupPreferences preferences;

  void SubscribeUrlEvents() override { calls.emplace_back("url events"); }
  void OpenMainWindow() override { calls.emplace_back("window"); }
  base::Status StartDeepLinkListener() override {
    calls.emplace_back("listener");
    if (listenerBusy) return base::Fail("listen tcp 127.0.0.1:49387: address already in use");
    return {};
  }
  void HandleKeptLink() override { calls.emplace_back("kept link"); }
  void RegisterTray() override { calls.emplace_back("tray"); }
  base::Status StartUpdater() override {
    calls.emplace_back("updater");
    if (updaterFails) return base::Fail("updater not initialised");
    return {};
  }
  base::Result<StartupPreferences> LoadPreferences() override {
    calls.emplace_back("preferences");
    if (preferencesUnreadable) return base::Fail("parse preferences: unexpected end of input");
    return preferences;
  }
  void StartConnectorInBackground() override { calls.emplace_back("autostart"); }
  void RegisterCloseToTray() override { calls.emplace_back("close to tray"); }
  base::Status RunEventLoop() override {
    calls.emplace_back("loop");
    if (loopFails) return base::Fail("event loop ended with status 3");
    return {};
  }
  void StopServices() override { calls.emplace_back("stop services"); }
  void CloseDeepLinkListener() override { calls.emplace_back("close listener"); }
};

TEST(StartupTest, RunsEveryStepInOrderAndAppliesThePreferences) {
  FakeSteps steps;
  steps.preferences = {.autostart = true, .pauseOnTray = true};
  base::log::Capture capture;
  EXPECT_EQ(RunStartup(steps), kExitOK);
  EXPECT_THAT(steps.calls, ElementsAre("url events", "window", "listener", "kept link", "tray",
                                       "updater", "preferences", "autostart", "close to tray",
                                       "loop", "stop services", "close listener"));
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(StartupTest, LogsEachFailingStepAndGoesOn) {
  struct Case {
    const char* name;
    void (*arrange)(FakeSteps&);
    std::vector<std::string> calls;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"listener port busy",
       [](FakeSteps& s) { s.listenerBusy = true; },
       {"url events", "window", "listener", "kept link", "tray", "updater", "preferences", "loop",
        "stop services"},
       "deep link listener: listen tcp 127.0.0.1:49387: address already in use"},
      {"updater failing",
       [](FakeSteps& s) { s.updaterFails = true; },
       {"url events", "window", "listener", "kept link", "tray", "updater", "preferences", "loop",
        "stop services", "close listener"},
       "start updater: updater not initialised"},
      {"preferences unreadable",
       [](FakeSteps& s) {
         s.preferencesUnreadable = true;
         s.preferences = {.autostart = true, .pauseOnTray = true};
       },
       {"url events", "window", "listener", "kept link", "tray", "updater", "preferences", "loop",
        "stop services", "close listener"},
       "load desktop preferences: parse preferences: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSteps steps;
    c.arrange(steps);
    base::log::Capture capture;
    EXPECT_EQ(RunStartup(steps), kExitOK);
    EXPECT_THAT(steps.calls, ElementsAreArray(c.calls));
    EXPECT_THAT(capture.Lines(), ElementsAre(c.line));
  }
}

TEST(StartupTest, AFailedEventLoopEndsAtOnceWithAFailureStatus) {
  FakeSteps steps;
  steps.loopFails = true;
  base::log::Capture capture;
  EXPECT_EQ(RunStartup(steps), kExitFailure);
  EXPECT_EQ(steps.calls.back(), "loop");
  EXPECT_THAT(capture.Lines(), ElementsAre("event loop ended with status 3"));
}

}  // namespace
}  // namespace stintra::desktop
