#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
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
  const QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  SingleInstance first(name, folder.path());
  auto role = first.Acquire(QLatin1String(kShowMessage));
  ASSERT_TRUE(role) << role.error().Message();
  EXPECT_EQ(*role, SingleInstance::Role::kPrimary);
  // The lock and the socket are in the folder given, none in the shared temporary folder.
  EXPECT_TRUE(QFileInfo::exists(QDir(folder.path()).filePath(name + QStringLiteral(".lock"))));
  EXPECT_TRUE(QFileInfo::exists(QDir(folder.path()).filePath(name)));
  EXPECT_FALSE(QFileInfo::exists(QDir::temp().filePath(name + QStringLiteral(".lock"))));
  EXPECT_FALSE(QFileInfo::exists(QDir::temp().filePath(name)));

  QStringList received;
  QObject::connect(&first, &SingleInstance::MessageReceived,
                   [&](const QString& message) { received.append(message); });
  // The later copy waits for the answer, so it runs beside the first copy's event loop.
  std::atomic<bool> done = false;
  base::Result<SingleInstance::Role> later = base::Fail("not run");
  std::thread second([&] {
    SingleInstance copy(name, folder.path());
    later = copy.Acquire(QStringLiteral("  stintra://auth/callback?code=abc \n"));
    done = true;
  });
  ASSERT_TRUE(ProcessUntil([&] { return done.load() && !received.isEmpty(); }));
  second.join();
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(*later, SingleInstance::Role::kHandedOver);
  EXPECT_EQ(received, QStringList{QStringLiteral("stintra://auth/callback?code=abc")});
}

// The runtime folder is the user's own: nobody else may enter it.
TEST(SingleInstanceTest, ThePrivateRuntimeFolderIsTheUsersAlone) {
  testing::App();
  auto folder = PrivateRuntimeFolder();
  ASSERT_TRUE(folder) << folder.error().Message();
  const QFileInfo info(*folder);
  EXPECT_TRUE(info.isDir());
  EXPECT_EQ(info.ownerId(), ::getuid());
  EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                  QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
            QFile::Permissions());
  EXPECT_NE(QDir(*folder).canonicalPath(), QDir::temp().canonicalPath());
}

}  // namespace
}  // namespace stintra::desktop
