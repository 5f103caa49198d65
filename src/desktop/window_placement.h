#pragma once

// Where the main window opens: the first time in the middle of the main screen, afterwards where
// the user left it, as long as that place is still on a screen. Plain rectangles in, a rectangle
// out, so the rules are tested without a window system.

#include <QRect>
#include <QSize>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace stintra::desktop {

// The window's normal (not maximised) rectangle, and whether it is maximised over that.
struct WindowPlacement {
  QRect geometry;
  bool maximized = false;

  bool operator==(const WindowPlacement&) const = default;
};

// The page's design size: a larger first window only spreads the page thinner.
inline constexpr QSize kFirstWindowSize{1280, 800};
// Below this the page's navigation and timing table no longer fit beside each other.
inline constexpr QSize kMinimumWindowSize{800, 540};

// The smaller of kFirstWindowSize and 90 % of `screen` (a screen's available area), centred.
WindowPlacement FirstWindowPlacement(const QRect& screen);

// Where the window opens, given the screens' available areas (the primary screen first) and the
// place remembered from the last run, if any. A remembered place whose centre is on no screen
// (its monitor is gone) gives the first-run place, still maximised if it was. Otherwise the
// window keeps to the screen that holds its centre: no larger than that screen, no smaller than
// kMinimumWindowSize (as far as the screen allows), and moved just enough to lie on it whole.
// With no screen reported at all, the remembered place (or the first size at the origin) as is.
WindowPlacement PlaceWindow(std::span<const QRect> screens,
                            const std::optional<WindowPlacement>& remembered);

// <config>/Stintra/window-placement.json, beside the desktop preferences.
base::Result<std::string> DefaultWindowPlacementPath();

// The place stored at `path`; nothing when there is no such file. A file that does not hold a
// placement is an error.
base::Result<std::optional<WindowPlacement>> ReadWindowPlacement(const std::string& path);

// Replaces the file at `path` (owner-only, written whole), creating its folder.
base::Status WriteWindowPlacement(const std::string& path, const WindowPlacement& placement);

}  // namespace stintra::desktop
