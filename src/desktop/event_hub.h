#pragma once

#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>
#include <string_view>

#include "services/shell.h"

namespace stintra::desktop {

// Carries the services' events to the pages: Emit may run on any thread and returns at once;
// the event is delivered as the Delivered signal on the thread that owns the hub (the GUI
// thread), which the window's channel and the WebSocket bridge both follow. Bursts are thinned
// before they get here (services::EventCoalescer), so each event is one queued call.
// The hub must outlive every service that emits into it.
class EventHub final : public QObject, public services::EventSink {
  Q_OBJECT

 public:
  explicit EventHub(QObject* parent = nullptr) : QObject(parent) {}

  void Emit(std::string_view name, const nlohmann::json& payload) override;

 signals:
  void Delivered(const QString& name, const QString& payloadJson);
};

}  // namespace stintra::desktop
