#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "desktop/window_service.h"
#include "services/shell.h"

namespace stintra::desktop {

// The services' view of the desktop shell: the system browser and the main window. Calls may
// come from any thread; each is posted to the GUI thread and returns at once, so no service
// ever waits on the window (and nothing deadlocks while the GUI thread waits for them).
// Without a window (headless) the window operations do nothing and links are only logged.
class QtShell final : public services::Browser, public WindowControls {
 public:
  // `context` is a GUI-thread object that outlives every call (the application).
  QtShell(QObject* context, bool hasDesktop) : context_(context), hasDesktop_(hasDesktop) {}

  // The main window, once it exists (GUI thread).
  void SetWindow(QWidget* window) { window_ = window; }

  base::Status OpenURL(std::string_view url) override;
  base::Status RestoreAll() override;
  void Minimize() override;
  void ToggleMaximize() override;
  void Close() override;
  void StartMove() override;

 private:
  // Runs `action` on the window on the GUI thread, when there is a window by then.
  void OnWindow(std::function<void(QWidget&)> action);

  QObject* context_;
  bool hasDesktop_;
  QPointer<QWidget> window_;
};

}  // namespace stintra::desktop
