#pragma once

#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <functional>

#include "desktop/window_placement.h"

namespace stintra::desktop {

class EdgeResizer;

// The web page of the main window. Only the app's own pages load here; any other navigation
// opens in the system browser instead, so the bridge is never offered to a foreign page.
class AppPage final : public QWebEnginePage {
  Q_OBJECT

 public:
  AppPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> openExternal,
          QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  std::function<void(const QUrl&)> openExternal_;
};

// What the main window is made of.
struct MainWindowSetup {
  QWebEngineProfile* profile = nullptr;  // with the app's scheme handler installed
  QObject* native = nullptr;             // the bridge object offered as `native`
  QString startupScript;                 // runs before the page's own scripts
  QUrl startUrl;
  std::function<void(const QUrl&)> openExternal;
};

// The frameless main window, titled "Stintra", its title bar drawn by the page and its edges
// resizable (down to kMinimumWindowSize). Minimised, its page is hidden (as it is in the tray),
// so the page stops polling and drawing. Lives on the GUI thread.
class MainWindow final : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(const MainWindowSetup& setup, QWidget* parent = nullptr);

  // Asked on every close; true keeps the window open (the caller hid it instead).
  void SetCloseHook(std::function<bool()> hook) { closeHook_ = std::move(hook); }

  AppPage* Page() const { return page_; }

  // Shows the window at `placement`, maximised over it when it says so.
  void ShowPlaced(const WindowPlacement& placement);
  // Where the window is, as the next run should open it.
  WindowPlacement Placement() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWebEngineView* view_;
  AppPage* page_;
  QWebChannel* channel_;
  std::function<bool()> closeHook_;
  EdgeResizer* edges_ = nullptr;  // from the first show, when the window system's window exists
};

}  // namespace stintra::desktop
