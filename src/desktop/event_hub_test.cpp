#include "desktop/event_hub.h"

#include <gtest/gtest.h>

#include <QThread>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "desktop/qt_test_main.h"
#include "services/event_coalescer.h"

namespace stintra::desktop {
namespace {

using testing::ProcessUntil;

TEST(EventHubTest, DeliversEventsFromAnyThreadOnTheHubsThread) {
  testing::App();
  EventHub hub;
  hub.AddFollower();
  std::vector<std::pair<QString, QString>> delivered;
  bool onHubThread = true;
  QObject::connect(&hub, &EventHub::Delivered, [&](const QString& name, const QString& payload) {
    onHubThread = onHubThread && QThread::currentThread() == hub.thread();
    delivered.emplace_back(name, payload);
  });
  std::thread service([&] {
    hub.Emit("connector:status", {{"state", "running"}});
    hub.Emit("auth:signed-out", nullptr);
  });
  service.join();
  ASSERT_TRUE(ProcessUntil([&] { return delivered.size() == 2; }));
  EXPECT_TRUE(onHubThread);
  EXPECT_EQ(delivered[0], std::make_pair(QStringLiteral("connector:status"),
                                         QStringLiteral(R"({"state":"running"})")));
  EXPECT_EQ(delivered[1],
            std::make_pair(QStringLiteral("auth:signed-out"), QStringLiteral("null")));
}

// The page's view of a burst through the coalescer that the host puts in front of the hub.
TEST(EventHubTest, ABurstReachesThePageThinnedWithItsLastPayload) {
  testing::App();
  base::ManualClock clock;
  EventHub hub;
  hub.AddFollower();
  std::vector<QString> payloads;
  QObject::connect(&hub, &EventHub::Delivered,
                   [&](const QString&, const QString& payload) { payloads.push_back(payload); });
  {
    services::EventCoalescer coalescer(hub, clock);
    for (int seq = 1; seq <= 128; ++seq)
      coalescer.Emit("local-live:positions", {{"seq", seq}});
    ASSERT_TRUE(ProcessUntil([&] { return payloads.size() == 1; }));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(services::EventCoalescer::kDefaultInterval);
    ASSERT_TRUE(ProcessUntil([&] { return payloads.size() == 2; }));
  }
  EXPECT_EQ(payloads.front(), QStringLiteral(R"({"seq":1})"));
  EXPECT_EQ(payloads.back(), QStringLiteral(R"({"seq":128})"));
}

// An event is dropped before it is encoded when no page follows it; a page that has not said
// what it follows gets everything.
TEST(EventHubTest, DeliversOnlyWhatSomePageFollows) {
  testing::App();
  EventHub hub;
  std::vector<QString> delivered;
  QObject::connect(&hub, &EventHub::Delivered,
                   [&](const QString& name, const QString&) { delivered.push_back(name); });
  hub.Emit("local-live:positions", nullptr);  // nobody there yet
  const auto window = hub.AddFollower();
  const auto browser = hub.AddFollower();
  hub.Follow(window, std::vector<std::string>{"auth:signed-in"});
  hub.Follow(browser, std::vector<std::string>{"local-live:table"});
  for (const char* name : {"local-live:positions", "auth:signed-in", "local-live:table"})
    hub.Emit(name, nullptr);
  hub.RemoveFollower(browser);
  hub.Emit("local-live:table", nullptr);
  hub.Follow(window, std::nullopt);
  hub.Emit("local-live:positions", nullptr);
  ASSERT_TRUE(ProcessUntil([&] { return delivered.size() == 3; }));
  EXPECT_EQ(delivered, (std::vector<QString>{QStringLiteral("auth:signed-in"),
                                             QStringLiteral("local-live:table"),
                                             QStringLiteral("local-live:positions")}));
  EXPECT_TRUE(hub.Follows(window, "local-live:telemetry"));
  EXPECT_FALSE(hub.Follows(browser, "local-live:table"));
}

}  // namespace
}  // namespace stintra::desktop
