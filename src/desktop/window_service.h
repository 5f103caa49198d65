#pragma once

#include <string_view>

#include "base/error.h"
#include "services/registry.h"
#include "services/shell.h"

namespace stintra::desktop {

// What the page's own title bar and the tray do to the main window. The Qt shell implements it;
// every operation may be called from any thread and returns without waiting for the window.
class WindowControls : public services::WindowManager {
 public:
  virtual void Minimize() = 0;
  virtual void ToggleMaximize() = 0;
  virtual void Close() = 0;
  // Starts a system move while the page's mouse button is down on its title bar.
  virtual void StartMove() = 0;
};

// Opens an http(s) link in the user's browser: "parse url: %w", "unsupported url scheme %q",
// "missing url host", or whatever the browser reports.
base::Status OpenExternal(services::Browser& browser, std::string_view url);

// Registers WindowService: OpenExternal(url), Restore(), and the title bar's Minimize(),
// ToggleMaximize(), Close() and StartMove(). `browser` and `window` outlive the registry's use.
base::Status RegisterWindowService(services::Registry& registry, services::Browser& browser,
                                   WindowControls& window);

}  // namespace stintra::desktop
