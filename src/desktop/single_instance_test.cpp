#include "desktop/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include "desktop/qt_test_main.h"

namespace stintra::desktop {
namespace {

using testing::ProcessUntil;

TEST(SingleInstanceTest, ALaterCopyHandsItsLinkToTheRunningOne) {
  testing::App();
  const auto name =
      QStringLiteral("stintra-desktop-test-%1").arg(QCoreApplication::applicationPid());
  SingleInstance first(name);
  auto role = first.Acquire(QLatin1String(kShowMessage));
  ASSERT_TRUE(role) << role.error().Message();
  EXPECT_EQ(*role, SingleInstance::Role::kPrimary);

  QStringList received;
  QObject::connect(&first, &SingleInstance::MessageReceived,
                   [&](const QString& message) { received.append(message); });
  // The later copy waits for the answer, so it runs beside the first copy's event loop.
  std::atomic<bool> done = false;
  base::Result<SingleInstance::Role> later = base::Fail("not run");
  std::thread second([&] {
    SingleInstance copy(name);
    later = copy.Acquire(QStringLiteral("  stintra://auth/callback?code=abc \n"));
    done = true;
  });
  ASSERT_TRUE(ProcessUntil([&] { return done.load() && !received.isEmpty(); }));
  second.join();
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(*later, SingleInstance::Role::kHandedOver);
  EXPECT_EQ(received, QStringList{QStringLiteral("stintra://auth/callback?code=abc")});
}

}  // namespace
}  // namespace stintra::desktop
