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

}  // namespace
}  // namespace stintra::desktop
