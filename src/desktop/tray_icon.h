#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <functional>

#include "base/error.h"
#include "desktop/tray_controller.h"

namespace stintra::desktop {

// The application's icon, drawn rather than shipped as a file.
QIcon AppIcon();

// The notification-area icon: tooltip "Stintra", a click shows the window, and the menu "Show
// Window", "Pause Telemetry", "Resume Telemetry", "Quit". Pausing and resuming wait on the
// connector service, so they run on `pool`. Lives on the GUI thread; `pool` outlives it.
class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  TrayIcon(TrayController controller, QThreadPool& pool, QObject* parent = nullptr);

  // Whether the desktop has a tray host at all (plain Xvfb has none).
  static bool Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

 private:
  void AddAction(const QString& text, std::function<base::Status()> action, const char* logContext,
                 bool background);

  TrayController controller_;
  QThreadPool& pool_;
  QMenu menu_;
  QSystemTrayIcon icon_;
};

}  // namespace stintra::desktop
