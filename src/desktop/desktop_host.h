#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "desktop/bridge.h"
#include "desktop/event_hub.h"
#include "desktop/native_services.h"
#include "desktop/options.h"
#include "desktop/page_setup.h"
#include "desktop/qt_shell.h"
#include "desktop/quit_path.h"
#include "desktop/startup.h"
#include "desktop/tray_controller.h"
#include "desktop/window_placement.h"
#include "runtime/buildconfig/buildconfig.h"
#include "services/deep_link.h"
#include "services/event_coalescer.h"
#include "services/registry.h"

class QWebEngineProfile;

namespace stintra::desktop {

class MainWindow;
class NativeObject;
class SingleInstance;
class TrayIcon;
class WebSocketBridge;

// The running desktop: the registry and its services, the bridge, the window, the tray and the
// quit path, wired in start-up order (RunStartup drives the steps).
// Threads: built and driven on the GUI thread. The registry is filled before the first call and
// read-only afterwards; bridge calls run on `pool_`; services emit from their own threads into
// `coalescer_` -> `hub_`, which delivers on the GUI thread.
class DesktopHost final : public QObject, public StartupSteps {
  Q_OBJECT

 public:
  // `keptLink` is a sign-in link from the command line that no running copy took;
  // `handOverKeyPath` is where the deep-link listener keeps its hand-over key.
  DesktopHost(QCoreApplication& app, Options options, const buildconfig::Config& config,
              base::Clock& clock, std::optional<std::string> keptLink, std::string handOverKeyPath);
  ~DesktopHost() override;

  // Registers the services and starts the WebSocket bridge when asked for; prints its address.
  base::Status Prepare(SingleInstance& instance);

  // A link delivered by the system while running, or by a later copy: its sign-in code goes to
  // the sign-in service.
  void HandleUrlEvent(const QString& url);

  // The one quit path, from any thread.
  void RequestQuit() { quit_.Request(); }

  void SubscribeUrlEvents() override;
  void OpenMainWindow() override;
  base::Status StartDeepLinkListener() override;
  void HandleKeptLink() override;
  void RegisterTray() override;
  base::Status StartUpdater() override;
  base::Result<StartupPreferences> LoadPreferences() override;
  void StartConnectorInBackground() override;
  void RegisterCloseToTray() override;
  base::Status RunEventLoop() override;
  void StopServices() override;
  void CloseDeepLinkListener() override;

 protected:
  // Links the system delivers to a running application arrive as file-open events.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool Has(std::string_view operation) const;
  // Calls an operation of a service that may not be built in; nothing when it is not.
  std::optional<base::Result<nlohmann::json>> CallIfPresent(std::string_view service,
                                                            std::string_view method,
                                                            nlohmann::json args = nullptr);
  base::Status HandleCallback(const services::AuthCallback& callback);
  base::Status RegisterCheckService();
  void FinishCheck(const nlohmann::json& outcome);
  void SaveScreenshotOnceDrawn(int attemptsLeft);
  bool OnClose();
  // Where the window opens: the remembered place when it is still on a screen.
  WindowPlacement InitialPlacement();
  // Remembers where the window is, when it moved since it was last remembered.
  void SaveWindowPlacement();

  static constexpr int kScreenshotAttempts = 600;
  static constexpr std::chrono::milliseconds kScreenshotRetry{50};

  QCoreApplication& app_;
  Options options_;
  PageEnvironment environment_;
  base::Clock& clock_;
  services::Registry registry_;
  EventHub hub_;
  services::EventCoalescer coalescer_;
  const buildconfig::Config& config_;
  std::unique_ptr<NativeServices> services_;
  Bridge bridge_;
  QThreadPool pool_;
  QtShell shell_;
  RegistryConnector connector_;
  QuitPath quit_;
  std::unique_ptr<WebSocketBridge> webSocket_;
  std::unique_ptr<services::DeepLinkServer> deepLinks_;
  QWebEngineProfile* profile_ = nullptr;
  NativeObject* native_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<TrayIcon> tray_;
  bool pauseOnTray_ = false;
  std::optional<std::string> keptLink_;
  std::string handOverKeyPath_;
  std::string placementPath_;  // empty: the window's place is not remembered
  std::optional<WindowPlacement> savedPlacement_;
};

}  // namespace stintra::desktop
