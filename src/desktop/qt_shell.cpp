#include "desktop/qt_shell.h"

#include <QDesktopServices>
#include <QUrl>
#include <QWindow>

#include "base/log.h"

namespace stintra::desktop {

base::Status QtShell::OpenURL(std::string_view url) {
  const auto link = QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
  if (!hasDesktop_) {
    base::log::Printf("open url: no desktop to open {}", url);
    return {};
  }
  QMetaObject::invokeMethod(
      context_,
      [link] {
        if (!QDesktopServices::openUrl(link)) {
          base::log::Printf("open url: the system could not open {}",
                            link.toString().toStdString());
        }
      },
      Qt::QueuedConnection);
  return {};
}

void QtShell::OnWindow(std::function<void(QWidget&)> action) {
  QMetaObject::invokeMethod(
      context_,
      [this, action = std::move(action)] {
        if (window_) action(*window_);
      },
      Qt::QueuedConnection);
}

base::Status QtShell::RestoreAll() {
  OnWindow([](QWidget& window) {
    window.show();
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.raise();
    window.activateWindow();
  });
  return {};
}

void QtShell::Minimize() {
  OnWindow([](QWidget& window) { window.showMinimized(); });
}

void QtShell::ToggleMaximize() {
  OnWindow([](QWidget& window) {
    if (window.isMaximized()) {
      window.showNormal();
    } else {
      window.showMaximized();
    }
  });
}

void QtShell::Close() {
  OnWindow([](QWidget& window) { window.close(); });
}

void QtShell::StartMove() {
  OnWindow([](QWidget& window) {
    if (auto* handle = window.windowHandle()) handle->startSystemMove();
  });
}

}  // namespace stintra::desktop
