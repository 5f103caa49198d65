#include "desktop/qt_shell.h"

#include <QDesktopServices>
#include <QThread>
#include <QUrl>
#include <QWindow>
#include <future>
#include <memory>

#include "base/log.h"

namespace stintra::desktop {

base::Status QtShell::OpenURL(std::string_view url) {
  const auto link = QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
  // Named without query or fragment: those may carry a sign-in's state.
  const std::string shown =
      link.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
          .toStdString();
  if (!hasDesktop_) {
    base::log::Printf("open url: no desktop to open {}", shown);
    return {};
  }
  // Shared: a GUI thread that answers after the wait still has somewhere to put the answer.
  auto opened = std::make_shared<std::promise<bool>>();
  auto answer = opened->get_future();
  auto open = [link, opened] { opened->set_value(QDesktopServices::openUrl(link)); };
  if (QThread::currentThread() == context_->thread()) {
    open();
  } else {
    QMetaObject::invokeMethod(context_, std::move(open), Qt::QueuedConnection);
  }
  if (answer.wait_for(openWait_) != std::future_status::ready) {
    return base::Fail(base::Errorf(
        "Could not open {} in the system's browser: the desktop did not answer.", shown));
  }
  if (!answer.get()) {
    return base::Fail(base::Errorf("Could not open {} in the system's browser.", shown));
  }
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
