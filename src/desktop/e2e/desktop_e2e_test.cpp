// Starts stintra-desktop on the built-in check page under a virtual X display: the page calls an
// operation through the window's QWebChannel, receives an event burst's last payload, reports
// back, and the host saves a picture of the window and quits.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "syscalls/posix/session_bus_fixture.h"

namespace {

constexpr int kRunLimitMs = 120'000;

TEST(DesktopEndToEndTest, ThePageCallsReceivesAnEventAndIsDrawn) {
  const auto xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
  if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed (./dev setup)";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto picture = dir.filePath(QStringLiteral("window.png"));
  // A session bus of the test's own. Without one the window's accessibility bridge starts a bus
  // through libdbus's autolaunch and reads its address from a pipe; a web engine process that
  // inherits the pipe keeps it open, and the window waits on it for good.
  const stintra::syscalls::testing::EmptySessionBus bus(dir.path().toStdString());

  QProcess desktop;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
             QStringLiteral("--no-sandbox --disable-gpu"));
  // The web engine's own allocations are not ours to account for: its bundled Chromium frees
  // some objects through a base type, which a sanitized host would report as its fault.
  env.insert(QStringLiteral("ASAN_OPTIONS"),
             QStringLiteral("detect_leaks=0:new_delete_type_mismatch=0"));
  desktop.setProcessEnvironment(env);
  desktop.start(xvfbRun,
                {QStringLiteral("-a"), QStringLiteral("-s"),
                 QStringLiteral("-screen 0 1600x1000x24"), QStringLiteral(STINTRA_DESKTOP_BIN),
                 QStringLiteral("--test-page"), QStringLiteral("--bridge-ws"),
                 QStringLiteral("127.0.0.1:0"), QStringLiteral("--screenshot"), picture});
  ASSERT_TRUE(desktop.waitForStarted());
  const bool finished = desktop.waitForFinished(kRunLimitMs);
  if (!finished) {
    desktop.kill();
    desktop.waitForFinished();
  }
  const auto out = QString::fromUtf8(desktop.readAllStandardOutput());
  const auto err = QString::fromUtf8(desktop.readAllStandardError());
  ASSERT_TRUE(finished) << "stintra-desktop did not quit:\n" << err.toStdString();
  EXPECT_EQ(desktop.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(desktop.exitCode(), 0) << err.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("bridge: ws://127.0.0.1:"))) << out.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral(R"(bridge check: {"call":"ok","event":"ok","ok":true})")))
      << err.toStdString();

  QImage image(picture);
  ASSERT_FALSE(image.isNull()) << err.toStdString();
  // The first window on a screen with room for it: the page's design size.
  EXPECT_EQ(image.size(), QSize(1280, 800));
  // Not blank: the page's header, its rows and their text give many colours; a page that never
  // painted is one flat colour.
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4)
      colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 8);
  // The rows turn green only when the call and the event succeeded.
  EXPECT_TRUE(colours.contains(QColor(0x1f, 0x8a, 0x46).rgb()));
}

}  // namespace
