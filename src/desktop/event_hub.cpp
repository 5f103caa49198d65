#include "desktop/event_hub.h"

#include "desktop/bridge.h"

namespace stintra::desktop {

void EventHub::Emit(std::string_view name, const nlohmann::json& payload) {
  // Encoded once here, on the caller's thread, for every page.
  auto text = QString::fromStdString(JsonText(payload));
  auto eventName = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QMetaObject::invokeMethod(
      this,
      [this, eventName = std::move(eventName), text = std::move(text)] {
        emit Delivered(eventName, text);
      },
      Qt::QueuedConnection);
}

}  // namespace stintra::desktop
