#include "desktop/qt_shell.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QUrl>
#include <future>
#include <string>
#include <vector>

#include "desktop/qt_test_main.h"

namespace stintra::desktop {
namespace {

// Stands in for the system's browser for one URL scheme.
class FakeBrowser final : public QObject {
  Q_OBJECT

 public:
  std::vector<std::string> opened;

 public slots:
  void Open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// Runs `open` on another thread while this (the GUI) thread serves events.
base::Status FromAnotherThread(const std::function<base::Status()>& open) {
  auto result = std::async(std::launch::async, open);
  EXPECT_TRUE(testing::ProcessUntil(
      [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return result.get();
}

TEST(QtShellTest, OpeningALinkSaysWhetherTheSystemCouldOpenIt) {
  FakeBrowser browser;
  QDesktopServices::setUrlHandler(QStringLiteral("stintra-test"), &browser, "Open");
  QtShell shell(&testing::App(), /*hasDesktop=*/true);
  struct Case {
    const char* url;
    bool fromGuiThread;
    std::string error;  // empty: opened
  };
  // A core application has no platform to open web links with: the system refuses them.
  const Case cases[] = {
      {"stintra-test://host/a?state=s", true, ""},
      {"stintra-test://host/b", false, ""},
      {"https://example.com/x?state=secret#f", true,
       "Could not open https://example.com/x in the system's browser."},
      {"https://example.com/x?state=secret", false,
       "Could not open https://example.com/x in the system's browser."},
  };
  for (const Case& c : cases) {
    const auto open = [&] { return shell.OpenURL(c.url); };
    const base::Status opened = c.fromGuiThread ? open() : FromAnotherThread(open);
    EXPECT_EQ(opened ? std::string() : opened.error().Message(), c.error) << c.url;
  }
  EXPECT_EQ(browser.opened,
            (std::vector<std::string>{"stintra-test://host/a?state=s", "stintra-test://host/b"}));
  QDesktopServices::unsetUrlHandler(QStringLiteral("stintra-test"));
}

TEST(QtShellTest, ADesktopThatDoesNotAnswerIsAnErrorNotAHang) {
  FakeBrowser browser;
  QDesktopServices::setUrlHandler(QStringLiteral("stintra-test"), &browser, "Open");
  QtShell shell(&testing::App(), /*hasDesktop=*/true, std::chrono::milliseconds(50));
  // This thread serves no events while the other one waits.
  auto opened = std::async(std::launch::async, [&] { return shell.OpenURL("stintra-test://h/"); });
  const base::Status result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().Message(),
      "Could not open stintra-test://h/ in the system's browser: the desktop did not answer.");
  // The late answer lands harmlessly.
  EXPECT_TRUE(testing::ProcessUntil([&] { return !browser.opened.empty(); }));
  QDesktopServices::unsetUrlHandler(QStringLiteral("stintra-test"));
}

}  // namespace
}  // namespace stintra::desktop

#include "qt_shell_test.moc"
