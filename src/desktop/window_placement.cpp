#include "desktop/window_placement.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "services/user_files.h"
#include "siminstaller/file_io.h"
#include "syscalls/private_files.h"

namespace stintra::desktop {

namespace {

using nlohmann::json;

constexpr int kScreenSharePercent = 90;

// Where a side of `length` starts so that it lies within [start, start + room), moved as little
// as possible; `length` is at most `room`.
int Within(int position, int length, int start, int room) {
  return std::clamp(position, start, start + room - length);
}

WindowPlacement KeptOn(const QRect& screen, const WindowPlacement& remembered) {
  const QSize largest = screen.size();
  const QSize smallest = kMinimumWindowSize.boundedTo(largest);
  const QSize size = remembered.geometry.size().expandedTo(smallest).boundedTo(largest);
  const QRect& place = remembered.geometry;
  return {.geometry = QRect(Within(place.x(), size.width(), screen.x(), screen.width()),
                            Within(place.y(), size.height(), screen.y(), screen.height()),
                            size.width(), size.height()),
          .maximized = remembered.maximized};
}

base::Error Unreadable(const std::string& path, std::string_view why) {
  return base::Errorf("read window placement: {} {}", path, why);
}

}  // namespace

WindowPlacement FirstWindowPlacement(const QRect& screen) {
  const QSize share(screen.width() * kScreenSharePercent / 100,
                    screen.height() * kScreenSharePercent / 100);
  const QSize size = kFirstWindowSize.boundedTo(share);
  return {.geometry = QRect(screen.x() + (screen.width() - size.width()) / 2,
                            screen.y() + (screen.height() - size.height()) / 2, size.width(),
                            size.height())};
}

WindowPlacement PlaceWindow(std::span<const QRect> screens,
                            const std::optional<WindowPlacement>& remembered) {
  // Without any screen reported there is nothing to fit to.
  if (screens.empty()) {
    return remembered.value_or(WindowPlacement{.geometry = QRect(QPoint(0, 0), kFirstWindowSize)});
  }
  const QRect& primary = screens.front();
  if (!remembered) return FirstWindowPlacement(primary);
  const QPoint centre = remembered->geometry.center();
  const auto home =
      std::ranges::find_if(screens, [&](const QRect& s) { return s.contains(centre); });
  if (remembered->geometry.isEmpty() || home == screens.end()) {
    WindowPlacement first = FirstWindowPlacement(primary);
    first.maximized = remembered->maximized;
    return first;
  }
  return KeptOn(*home, *remembered);
}

base::Result<std::string> DefaultWindowPlacementPath() {
  auto preferences = services::DefaultPreferencesPath();
  if (!preferences) return base::Fail(std::move(preferences.error()));
  return (std::filesystem::path(services::FolderOf(*preferences)) / "window-placement.json")
      .string();
}

base::Result<std::optional<WindowPlacement>> ReadWindowPlacement(const std::string& path) {
  auto text = siminstaller::ReadWholeFile(path);
  if (!text) {
    if (text.error().Is(siminstaller::kErrFileNotFound)) return std::nullopt;
    return base::Fail(base::Error::Wrap("read window placement", std::move(text.error())));
  }
  const json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return base::Fail(Unreadable(path, "does not hold a JSON object"));
  const auto number = [&parsed](const char* key) -> std::optional<int> {
    const auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
  };
  const auto x = number("x");
  const auto y = number("y");
  const auto width = number("width");
  const auto height = number("height");
  const auto maximized = parsed.find("maximized");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0 || maximized == parsed.end() ||
      !maximized->is_boolean()) {
    return base::Fail(Unreadable(path, "does not hold a window's place"));
  }
  return WindowPlacement{.geometry = QRect(*x, *y, *width, *height),
                         .maximized = maximized->get<bool>()};
}

base::Status WriteWindowPlacement(const std::string& path, const WindowPlacement& placement) {
  const json record = {{"x", placement.geometry.x()},
                       {"y", placement.geometry.y()},
                       {"width", placement.geometry.width()},
                       {"height", placement.geometry.height()},
                       {"maximized", placement.maximized}};
  if (auto made = syscalls::CreatePrivateFolders(services::FolderOf(path)); !made) return made;
  if (auto written = syscalls::WritePrivateFileAtomically(path, record.dump(2) + "\n"); !written) {
    return base::Fail(base::Error::Wrap("write window placement", std::move(written.error())));
  }
  return {};
}

}  // namespace stintra::desktop
