#include "desktop/window_service.h"

#include <QUrl>
#include <functional>

namespace stintra::desktop {

using base::Fail;
using nlohmann::json;
using services::ArgReader;

base::Status OpenExternal(services::Browser& browser, std::string_view url) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  if (!parsed.isValid()) {
    return Fail(base::Errorf("parse url: {}", parsed.errorString().toStdString()));
  }
  const auto scheme = parsed.scheme().toLower().toStdString();
  if (scheme != "https" && scheme != "http") {
    return Fail(base::Errorf("unsupported url scheme {:?}", scheme));
  }
  if (parsed.host().isEmpty()) return Fail("missing url host");
  return browser.OpenURL(url);
}

namespace {

// An operation without arguments that acts on the window and returns null.
services::Operation WindowAction(std::function<base::Status()> action) {
  return [action = std::move(action)](const json& args) -> base::Result<json> {
    ArgReader reader(args, 0);
    if (!reader.Ok()) return Fail(reader.Err());
    if (auto status = action(); !status) return Fail(status.error());
    return json(nullptr);
  };
}

// A window action that cannot fail.
std::function<base::Status()> Infallible(WindowControls& window, void (WindowControls::*act)()) {
  return [&window, act] {
    (window.*act)();
    return base::Status();
  };
}

}  // namespace

base::Status RegisterWindowService(services::Registry& registry, services::Browser& browser,
                                   WindowControls& window) {
  constexpr std::string_view kService = "WindowService";
  auto status = registry.Register(kService, "OpenExternal", [&browser](const json& args) {
    ArgReader reader(args, 1);
    const auto url = reader.String(0);
    if (!reader.Ok()) return base::Result<json>(Fail(reader.Err()));
    if (auto opened = OpenExternal(browser, url); !opened) {
      return base::Result<json>(Fail(opened.error()));
    }
    return base::Result<json>(json(nullptr));
  });
  const std::pair<std::string_view, std::function<base::Status()>> actions[] = {
      {"Restore", [&window] { return window.RestoreAll(); }},
      {"Minimize", Infallible(window, &WindowControls::Minimize)},
      {"ToggleMaximize", Infallible(window, &WindowControls::ToggleMaximize)},
      {"Close", Infallible(window, &WindowControls::Close)},
      {"StartMove", Infallible(window, &WindowControls::StartMove)},
  };
  for (const auto& [method, action] : actions) {
    if (!status) break;
    status = registry.Register(kService, method, WindowAction(action));
  }
  return status;
}

}  // namespace stintra::desktop
