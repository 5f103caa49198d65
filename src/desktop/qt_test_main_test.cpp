// Shared by the Qt tests of this folder: the application object and an event-loop wait.
#include "desktop/qt_test_main.h"

#include <QAbstractEventDispatcher>

namespace stintra::desktop::testing {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "desktop_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

bool ProcessUntil(const std::function<bool()>& done, int limitMs) {
  App();
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

}  // namespace stintra::desktop::testing
