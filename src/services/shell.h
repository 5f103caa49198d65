#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace stintra::services {

// The small interfaces through which the services act on the desktop shell. The desktop host
// implements them; tests and headless hosts pass their own, so no service needs a window.

// Receives the services' named events ("connector:status", "local-live:table", ...). Emit may
// be called from any thread and must not block on the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// Opens a URL in the user's default browser.
class Browser {
 public:
  virtual ~Browser() = default;
  virtual base::Status OpenURL(std::string_view url) = 0;
};

// Brings every window of the application to the front.
class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual base::Status RestoreAll() = 0;
};

// Ends the application through its one quit path.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual void Quit() = 0;
};

// An event sink that drops everything: for hosts without a page.
class NullEventSink final : public EventSink {
 public:
  void Emit(std::string_view /*name*/, const nlohmann::json& /*payload*/) override {}
};

}  // namespace stintra::services
