#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <chrono>

#include "desktop/window_service.h"
#include "services/shell.h"

namespace stintra::desktop {

// The services' view of the desktop shell: the system browser and the main window. Calls may
// come from any thread; each runs on the GUI thread. Window operations are posted and return at
// once, so no service ever waits on the window. OpenURL waits for the system's answer, so that
// a link that cannot be opened says so, but never longer than `openWait`: a GUI thread that is
// busy or shutting down (and maybe waiting for the caller) then gets an error instead of a
// deadlock. Without a window (headless) the window operations do nothing and links are only
// logged.
class QtShell final : public services::Browser, public WindowControls {
 public:
  static constexpr std::chrono::milliseconds kOpenWait{5000};

  // `context` is a GUI-thread object that outlives every call (the application).
  QtShell(QObject* context, bool hasDesktop, std::chrono::milliseconds openWait = kOpenWait)
      : context_(context), hasDesktop_(hasDesktop), openWait_(openWait) {}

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
  std::chrono::milliseconds openWait_;
  QPointer<QWidget> window_;
};

}  // namespace stintra::desktop
