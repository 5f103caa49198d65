#include "desktop/main_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "desktop/asset_server.h"
#include "desktop/window_edges.h"

namespace stintra::desktop {

AppPage::AppPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> openExternal,
                 QObject* parent)
    : QWebEnginePage(profile, parent), openExternal_(std::move(openExternal)) {
  connect(this, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) { openExternal_(request.requestedUrl()); });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType /*type*/,
                                      bool /*isMainFrame*/) {
  if (IsAppUrl(url)) return true;
  openExternal_(url);
  return false;
}

MainWindow::MainWindow(const MainWindowSetup& setup, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      view_(new QWebEngineView(this)),
      page_(new AppPage(setup.profile, setup.openExternal, this)),
      channel_(new QWebChannel(this)) {
  setWindowTitle(QStringLiteral("Stintra"));
  resize(kFirstWindowSize);
  setMinimumSize(kMinimumWindowSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  channel_->registerObject(QStringLiteral("native"), setup.native);
  page_->setWebChannel(channel_);
  QWebEngineScript script;
  script.setName(QStringLiteral("stintra-startup"));
  script.setSourceCode(setup.startupScript);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page_->scripts().insert(script);
  view_->setPage(page_);
  view_->setUrl(setup.startUrl);
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) page_->setVisible(isVisible() && !isMinimized());
  QWidget::changeEvent(event);
}

void MainWindow::ShowPlaced(const WindowPlacement& placement) {
  setGeometry(placement.geometry);
  if (placement.maximized) {
    showMaximized();
  } else {
    show();
  }
}

WindowPlacement MainWindow::Placement() const {
  // The normal geometry is the one to come back to, also from maximised or minimised.
  return {.geometry = normalGeometry(), .maximized = isMaximized()};
}

void MainWindow::showEvent(QShowEvent* event) {
  if (!edges_ && windowHandle()) edges_ = new EdgeResizer(*windowHandle(), this);
  QWidget::showEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closeHook_ && closeHook_()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

}  // namespace stintra::desktop
