#include "desktop/desktop_host.h"

#include <QFileOpenEvent>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <QWebEngineProfile>
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "desktop/asset_server.h"
#include "desktop/main_window.h"
#include "desktop/native_object.h"
#include "desktop/single_instance.h"
#include "desktop/tray_icon.h"
#include "desktop/websocket_bridge.h"
#include "desktop/window_service.h"

namespace stintra::desktop {

namespace log = base::log;
using base::Fail;
using nlohmann::json;

namespace {

// A window whose page has not reached it yet is one flat colour.
bool IsOneColour(const QImage& image) {
  if (image.isNull()) return true;
  const auto first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 8) {
    for (int x = 0; x < image.width(); x += 8) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

constexpr int kBridgeThreads = 4;

// The page re-reads the table at most 4 times a second, positions 5 and traces 10 (traces by
// their own timer only): a faster signal only wakes it for nothing.
services::EventCoalescer::Intervals LiveEventIntervals() {
  using std::chrono::milliseconds;
  const auto d = [](int ms) {
    return std::chrono::duration_cast<base::Duration>(milliseconds(ms));
  };
  return {
      {"local-live:table", d(250)},
      {"local-live:positions", d(200)},
      {"local-live:telemetry", d(100)},
  };
}

// What the window may cover of each screen (without task bars and docks), the primary first.
std::vector<QRect> AvailableScreenAreas() {
  std::vector<QRect> areas;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) areas.push_back(primary->availableGeometry());
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen != primary) areas.push_back(screen->availableGeometry());
  }
  return areas;
}

void LogFailure(std::string_view context, const std::optional<base::Result<json>>& result) {
  if (result && !*result) log::Printf("{}: {}", context, result->error());
}

}  // namespace

DesktopHost::DesktopHost(QCoreApplication& app, Options options, const buildconfig::Config& config,
                         base::Clock& clock, std::optional<std::string> keptLink,
                         std::string handOverKeyPath)
    : app_(app),
      options_(std::move(options)),
      environment_(PageEnvironmentFrom(config.Monitor)),
      clock_(clock),
      coalescer_(hub_, clock_, services::EventCoalescer::kDefaultInterval, LiveEventIntervals()),
      config_(config),
      bridge_(registry_),
      shell_(&app, !options_.headless),
      connector_(registry_),
      quit_({
                [this] { bridge_.BeginShutdown(); },
                [this] { LogFailure("stop connector", CallIfPresent("ConnectorService", "Stop")); },
                [this] { LogFailure("stop updater", CallIfPresent("UpdateService", "Stop")); },
            },
            [this] {
              QMetaObject::invokeMethod(&app_, &QCoreApplication::quit, Qt::QueuedConnection);
            }),
      keptLink_(std::move(keptLink)),
      handOverKeyPath_(std::move(handOverKeyPath)) {
  pool_.setMaxThreadCount(kBridgeThreads);
}

DesktopHost::~DesktopHost() {
  // Nothing may enter a service while the host comes apart.
  bridge_.BeginShutdown();
  quit_.Join();
  pool_.waitForDone();
  if (deepLinks_) deepLinks_->Close();
  tray_.reset();
  window_.reset();
  // The page's object follows events of hub_, a member: it goes before the members do, not
  // with the host's other children after them.
  delete std::exchange(native_, nullptr);
  services_.reset();
}

base::Status DesktopHost::Prepare(SingleInstance& instance) {
  if (auto status = RegisterWindowService(registry_, shell_, shell_); !status) return status;
  if (options_.testPage) {
    // The check page touches none of the user's files, links or streams.
    if (auto status = RegisterCheckService(); !status) return status;
  } else {
    const ServiceHooks hooks{.events = &coalescer_,
                             .browser = &shell_,
                             .lifecycle = &quit_,
                             .clock = &clock_,
                             .updateProgram = options_.updateProgram.value_or("")};
    auto built = NativeServices::Build(config_, hooks, registry_);
    if (built) {
      services_ = std::move(*built);
    } else {
      // The window still works as a cloud client; the page reports the missing services.
      log::Printf("desktop: native services: {}", built.error());
    }
  }
  std::set<std::string> serviceNames;
  for (const auto& name : registry_.Names())
    serviceNames.insert(name.substr(0, name.find('.')));
  log::Printf("desktop: services: {}", fmt::join(serviceNames, ", "));

  connect(&instance, &SingleInstance::MessageReceived, this, [this](const QString& message) {
    if (message != QLatin1String(kShowMessage)) HandleUrlEvent(message);
    (void)shell_.RestoreAll();
  });
  if (!options_.bridgeWs) return {};
  auto address = ParseLoopbackAddress(*options_.bridgeWs);
  if (!address) return Fail(address.error());
  webSocket_ = std::make_unique<WebSocketBridge>(bridge_, hub_, pool_);
  if (auto listening = webSocket_->Listen(*address); !listening) return listening;
  connect(&hub_, &EventHub::Delivered, webSocket_.get(), &WebSocketBridge::Broadcast);
  fmt::print("bridge: {}\n", webSocket_->Url().toStdString());
  std::fflush(stdout);
  return {};
}

bool DesktopHost::Has(std::string_view operation) const {
  const auto names = registry_.Names();
  return std::binary_search(names.begin(), names.end(), operation);
}

std::optional<base::Result<json>> DesktopHost::CallIfPresent(std::string_view service,
                                                             std::string_view method, json args) {
  if (!Has(fmt::format("{}.{}", service, method))) return std::nullopt;
  return registry_.Call(service, method, args.is_null() ? json::array() : args);
}

base::Status DesktopHost::HandleCallback(const services::AuthCallback& callback) {
  json args = json::array({callback.code});
  if (callback.state) args.push_back(*callback.state);
  auto result = CallIfPresent("AuthService", "HandleCallback", std::move(args));
  if (!result) return Fail("sign-in is not available in this build");
  if (!*result) return Fail(result->error());
  return {};
}

void DesktopHost::HandleUrlEvent(const QString& url) {
  if (url.isEmpty()) return;
  auto callback = services::desktopAuthCallback(url.toStdString());
  if (!callback) {
    log::Printf("deep link missing code");
    return;
  }
  // Unlike a handed-over link, a link the system delivers does not bring the window forward.
  pool_.start([this, callback = std::move(*callback)] {
    if (auto handled = HandleCallback(callback); !handled) {
      log::Printf("HandleCallback: {}", handled.error());
    }
  });
}

bool DesktopHost::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FileOpen) {
    HandleUrlEvent(static_cast<QFileOpenEvent*>(event)->url().toString());
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void DesktopHost::SubscribeUrlEvents() {
  app_.installEventFilter(this);
}

void DesktopHost::OpenMainWindow() {
  if (options_.headless) return;
  // The check page keeps nothing on disk; the app's pages keep their storage across launches.
  profile_ = options_.testPage ? new QWebEngineProfile(this)
                               : new QWebEngineProfile(QStringLiteral("Stintra"), this);
  const auto root = options_.testPage ? QStringLiteral(":/testpage") : QStringLiteral(":/site");
  auto* handler = new AppSchemeHandler(
      AssetCatalog(root, ContentSecurityPolicy(ConnectOrigins(environment_))), profile_);
  profile_->installUrlSchemeHandler(QByteArray(kAppScheme.data(), kAppScheme.size()), handler);

  native_ = new NativeObject(bridge_, hub_, pool_, this);
  MainWindowSetup setup{
      .profile = profile_,
      .native = native_,
      .startupScript = PageStartupScript(environment_),
      .startUrl = AppUrl("/"),
      .openExternal =
          [this](const QUrl& url) {
            if (auto opened = OpenExternal(shell_, url.toString().toStdString()); !opened) {
              log::Printf("open external: {}", opened.error());
            }
          },
  };
  window_ = std::make_unique<MainWindow>(setup);
  connect(window_->Page(), &QWebEnginePage::loadStarted, native_, &NativeObject::FollowAll);
  window_->setWindowIcon(AppIcon());
  window_->SetCloseHook([this] { return OnClose(); });
  shell_.SetWindow(window_.get());
  // Also a quit that never passes through closing the window remembers its place.
  connect(&app_, &QCoreApplication::aboutToQuit, this, &DesktopHost::SaveWindowPlacement);
  window_->ShowPlaced(InitialPlacement());
}

WindowPlacement DesktopHost::InitialPlacement() {
  const std::vector<QRect> screens = AvailableScreenAreas();
  // The check page is a throwaway copy: it neither uses nor moves the user's window place.
  if (options_.testPage) return PlaceWindow(screens, std::nullopt);
  auto path = DefaultWindowPlacementPath();
  if (!path) {
    log::Printf("window placement: {}", path.error());
    return PlaceWindow(screens, std::nullopt);
  }
  placementPath_ = std::move(*path);
  auto remembered = ReadWindowPlacement(placementPath_);
  if (!remembered) {
    log::Printf("window placement: {}", remembered.error());
    return PlaceWindow(screens, std::nullopt);
  }
  savedPlacement_ = *remembered;
  return PlaceWindow(screens, *remembered);
}

void DesktopHost::SaveWindowPlacement() {
  if (!window_ || placementPath_.empty()) return;
  const WindowPlacement placement = window_->Placement();
  if (placement == savedPlacement_) return;
  if (auto written = WriteWindowPlacement(placementPath_, placement); !written) {
    log::Printf("window placement: {}", written.error());
    return;
  }
  savedPlacement_ = placement;
}

bool DesktopHost::OnClose() {
  if (quit_.Quitting()) return false;
  SaveWindowPlacement();
  window_->hide();
  if (pauseOnTray_ && tray_) {
    pool_.start([this] {
      if (auto paused = connector_.Stop(); !paused) {
        log::Printf("pause telemetry on close-to-tray: {}", paused.error());
      }
    });
    return true;
  }
  // Without close-to-tray (or without a tray to come back from) closing the window quits.
  quit_.Request();
  return true;
}

base::Status DesktopHost::StartDeepLinkListener() {
  if (options_.testPage) return {};
  auto server = services::startDesktopDeepLinkServer(
      services::kDesktopDeepLinkAddress, handOverKeyPath_, [this](const std::string& link) {
        services::handleDesktopAuthCallback(
            link,
            [this](const services::AuthCallback& callback) { return HandleCallback(callback); },
            shell_);
      });
  if (!server) return Fail(server.error());
  deepLinks_ = std::move(*server);
  return {};
}

void DesktopHost::HandleKeptLink() {
  if (!keptLink_) return;
  pool_.start([this, link = *keptLink_] {
    services::handleDesktopAuthCallback(
        link, [this](const services::AuthCallback& callback) { return HandleCallback(callback); },
        shell_);
  });
}

void DesktopHost::RegisterTray() {
  if (options_.headless) return;
  if (!TrayIcon::Available()) {
    log::Printf("tray: no system tray on this desktop; closing the window quits");
    return;
  }
  tray_ = std::make_unique<TrayIcon>(
      TrayController{
          .connector = &connector_, .window = &shell_, .quit = [this] { quit_.Request(); }},
      pool_);
}

base::Status DesktopHost::StartUpdater() {
  auto started = CallIfPresent("UpdateService", "Start");
  if (started && !*started) return Fail(started->error());
  return {};
}

base::Result<StartupPreferences> DesktopHost::LoadPreferences() {
  auto loaded = CallIfPresent("ConfigService", "Load");
  if (!loaded) return StartupPreferences{};
  if (!*loaded) return Fail(loaded->error());
  const auto& preferences = **loaded;
  auto flag = [&preferences](const char* key) {
    const auto it = preferences.find(key);
    return it != preferences.end() && it->is_boolean() && it->get<bool>();
  };
  return StartupPreferences{.autostart = flag("autostart"), .pauseOnTray = flag("pauseOnTray")};
}

void DesktopHost::StartConnectorInBackground() {
  pool_.start(
      [this] { LogFailure("autostart connector", CallIfPresent("ConnectorService", "Start")); });
}

void DesktopHost::RegisterCloseToTray() {
  pauseOnTray_ = true;
}

base::Status DesktopHost::RunEventLoop() {
  const int status = QCoreApplication::exec();
  if (status != 0) return Fail(fmt::format("event loop ended with status {}", status));
  return {};
}

void DesktopHost::StopServices() {
  quit_.Request();
  quit_.Join();
  pool_.waitForDone();
}

void DesktopHost::CloseDeepLinkListener() {
  if (deepLinks_) deepLinks_->Close();
}

base::Status DesktopHost::RegisterCheckService() {
  constexpr std::string_view kService = "DesktopCheck";
  auto status = registry_.Register(kService, "Echo", [](const json& args) -> base::Result<json> {
    services::ArgReader reader(args, 1);
    const auto& value = reader.Any(0);
    if (!reader.Ok()) return Fail(reader.Err());
    return value;
  });
  if (!status) return status;
  status = registry_.Register(kService, "Emit", [this](const json& args) -> base::Result<json> {
    services::ArgReader reader(args, 2);
    const auto name = reader.String(0);
    const auto& payloads = reader.Any(1);
    if (!reader.Ok()) return Fail(reader.Err());
    if (!payloads.is_array()) return Fail("argument 2 must be an array of payloads");
    for (const auto& payload : payloads)
      coalescer_.Emit(name, payload);
    return json(nullptr);
  });
  if (!status) return status;
  return registry_.Register(kService, "Done", [this](const json& args) -> base::Result<json> {
    services::ArgReader reader(args, 1);
    const auto& outcome = reader.Object(0);
    if (!reader.Ok()) return Fail(reader.Err());
    QMetaObject::invokeMethod(
        this, [this, outcome] { FinishCheck(outcome); }, Qt::QueuedConnection);
    return json(nullptr);
  });
}

void DesktopHost::FinishCheck(const json& outcome) {
  log::Printf("bridge check: {}", outcome.dump());
  if (!options_.screenshot) return;
  if (!window_) {
    quit_.Request();
    return;
  }
  SaveScreenshotOnceDrawn(kScreenshotAttempts);
}

// The page's frame reaches the window some time after the page drew it; a loaded machine can
// take seconds. The picture is taken once the window shows it, or as it is when waiting ends.
void DesktopHost::SaveScreenshotOnceDrawn(int attemptsLeft) {
  const auto image = window_->grab().toImage();
  if (IsOneColour(image) && attemptsLeft > 1) {
    QTimer::singleShot(kScreenshotRetry, this,
                       [this, attemptsLeft] { SaveScreenshotOnceDrawn(attemptsLeft - 1); });
    return;
  }
  if (IsOneColour(image)) log::Printf("bridge check: the window showed nothing of the page yet");
  const auto saved = image.save(QString::fromStdString(*options_.screenshot), "PNG");
  log::Printf("bridge check: screenshot {} {}", saved ? "saved to" : "could not be saved to",
              *options_.screenshot);
  quit_.Request();
}

}  // namespace stintra::desktop
