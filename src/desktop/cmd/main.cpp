// stintra-desktop: the desktop window over the embedded front-end, its tray and the native
// services. See `stintra-desktop --help`.

#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "desktop/asset_server.h"
#include "desktop/desktop_host.h"
#include "desktop/options.h"
#include "desktop/signal_watch.h"
#include "desktop/single_instance.h"
#include "desktop/startup.h"
#include "runtime/buildconfig/buildconfig.h"
#include "services/deep_link.h"
#include "syscalls/current_process.h"

namespace {

namespace desktop = stintra::desktop;
namespace log = stintra::base::log;

// The web engine's renderer refuses to run as root inside its sandbox (containers, CI).
void AllowRootRenderer() {
  if (::geteuid() != 0) return;
  auto flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags.contains(QStringLiteral("--no-sandbox"))) return;
  flags += QStringLiteral(" --no-sandbox");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed().toUtf8());
  log::Printf("desktop: running as root: the web view runs without its sandbox");
}

// A web view without a GPU draws its frames in software: the window then composites them in
// software too. Through a software OpenGL instead, every frame of the page was uploaded and
// redrawn by a shader compiler's code, which cost more than the page itself.
void SoftwareCompositingWithoutGpu() {
  if (!qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(QStringLiteral("--disable-gpu")))
    return;
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
  qputenv("QT_QUICK_BACKEND", "software");
}

std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool headless) {
  if (headless) return std::make_unique<QCoreApplication>(argc, argv);
  desktop::RegisterAppScheme();
  AllowRootRenderer();
  SoftwareCompositingWithoutGpu();
  return std::make_unique<QApplication>(argc, argv);
}

// Where a sign-in link on the command line goes: to the running copy over the user-only socket
// first, then over the loopback port only to a copy that proves it is this user's; otherwise it
// stays here (`keptLink`). The exit status when this process is done.
std::optional<int> HandOver(desktop::SingleInstance& instance, const desktop::Options& options,
                            const std::vector<std::string>& commandLine,
                            const std::string& handOverKey, std::optional<std::string>& keptLink) {
  const auto message = options.positional.size() == 1
                           ? QString::fromStdString(options.positional.front())
                           : QString::fromLatin1(desktop::kShowMessage);
  auto role = instance.Acquire(message);
  if (!role) {
    log::Printf("single instance: {}", role.error());
    return desktop::kExitFailure;
  }
  if (*role == desktop::SingleInstance::Role::kHandedOver) return desktop::kExitOK;
  if (options.testPage) return std::nullopt;
  auto startupLink = stintra::services::resolveDesktopStartupDeepLink(
      commandLine, [&handOverKey](const std::string& link) {
        return stintra::services::forwardDesktopDeepLink(stintra::services::kDesktopDeepLinkAddress,
                                                         link, handOverKey);
      });
  if (startupLink.exitNow) return desktop::kExitOK;
  keptLink = std::move(startupLink.link);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  stintra::syscalls::ConfigureHeapForLongRuns();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = desktop::ParseOptions(args);
  if (!options) {
    fmt::print(stderr, "stintra-desktop: {}\n{}", options.error(), desktop::Usage());
    return desktop::kExitFailure;
  }
  if (options->help) {
    fmt::print("Stintra pitwall\n\n{}", desktop::Usage());
    return desktop::kExitOK;
  }
  // A build whose profile does not load must not start.
  namespace buildconfig = stintra::buildconfig;
  stintra::base::Result<buildconfig::Config> config = buildconfig::Current();
  if (const std::optional<std::string> profile = options->profile) {
    config = buildconfig::Load(*profile, buildconfig::BuiltInChannelOverride(),
                               buildconfig::BuiltInPublicKeyOverride());
  }
  if (!config) {
    fmt::print(stderr, "stintra-desktop: {}\n", config.error());
    return desktop::kExitFailure;
  }

  const std::vector<std::string> commandLine(argv, argv + argc);
  auto app = MakeApplication(argc, argv, options->headless);
  QCoreApplication::setApplicationName(QStringLiteral("Stintra"));
  QCoreApplication::setApplicationVersion(QString::fromStdString(desktop::BuildVersion()));

  auto runtimeFolder = desktop::PrivateRuntimeFolder();
  if (!runtimeFolder) {
    log::Printf("single instance: {}", runtimeFolder.error());
    return desktop::kExitFailure;
  }
  // The check page is a throwaway copy that must not meet the user's running one.
  desktop::SingleInstance instance(options->testPage
                                       ? QStringLiteral("stintra-desktop-check-%1").arg(::getpid())
                                       : desktop::DefaultInstanceName(),
                                   *runtimeFolder);
  const std::string handOverKey = desktop::HandOverKeyPath(*runtimeFolder).toStdString();
  std::optional<std::string> keptLink;
  if (const auto exitStatus = HandOver(instance, *options, commandLine, handOverKey, keptLink)) {
    return *exitStatus;
  }

  desktop::DesktopHost host(*app, *options, *config, stintra::base::SystemClock(),
                            std::move(keptLink), handOverKey);
  if (auto prepared = host.Prepare(instance); !prepared) {
    log::Printf("desktop: {}", prepared.error());
    return desktop::kExitFailure;
  }
  desktop::SignalWatch signalWatch([&host] { host.RequestQuit(); });
  return desktop::RunStartup(host);
}
