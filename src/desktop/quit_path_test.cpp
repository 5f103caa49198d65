#include "desktop/quit_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/tray_controller.h"

namespace stintra::desktop {
namespace {

using ::testing::ElementsAre;

// What happened, in order, from whichever thread.
struct Journal {
  void Add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
  std::mutex mu;
  std::vector<std::string> entries;
};

TEST(QuitPathTest, StopsEverythingOnceThenEndsTheLoop) {
  Journal journal;
  QuitPath quit({[&] { journal.Add("stop connector"); }, [&] { journal.Add("stop updater"); }},
                [&] { journal.Add("end loop"); });
  EXPECT_FALSE(quit.Quitting());
  quit.Request();
  EXPECT_TRUE(quit.Quitting());
  quit.Quit();  // an update's apply after the tray's Quit: nothing more happens
  quit.Join();
  EXPECT_THAT(journal.entries, ElementsAre("stop connector", "stop updater", "end loop"));
}

class FakeConnector final : public TrayConnector {
 public:
  explicit FakeConnector(Journal& journal) : journal_(journal) {}
  base::Status Start() override {
    journal_.Add("start");
    return base::Fail("Desktop device API key is missing. Sign in again or run setup.");
  }
  base::Status Stop() override {
    journal_.Add("stop");
    return {};
  }

 private:
  Journal& journal_;
};

class FakeWindow final : public services::WindowManager {
 public:
  explicit FakeWindow(Journal& journal) : journal_(journal) {}
  base::Status RestoreAll() override {
    journal_.Add("restore");
    return {};
  }

 private:
  Journal& journal_;
};

TEST(TrayControllerTest, EachItemReachesItsCollaborator) {
  Journal journal;
  FakeConnector connector(journal);
  FakeWindow window(journal);
  const TrayController tray{
      .connector = &connector, .window = &window, .quit = [&] { journal.Add("quit"); }};
  EXPECT_TRUE(tray.ShowWindow());
  EXPECT_TRUE(tray.PauseTelemetry());
  const auto resumed = tray.ResumeTelemetry();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().Message(),
            "Desktop device API key is missing. Sign in again or run setup.");
  EXPECT_TRUE(tray.QuitApp());
  EXPECT_THAT(journal.entries, ElementsAre("restore", "stop", "start", "quit"));
}

TEST(TrayControllerTest, MissingCollaboratorsAreNotErrors) {
  const TrayController tray;
  EXPECT_TRUE(tray.ShowWindow());
  EXPECT_TRUE(tray.PauseTelemetry());
  EXPECT_TRUE(tray.ResumeTelemetry());
  EXPECT_TRUE(tray.QuitApp());
}

}  // namespace
}  // namespace stintra::desktop
