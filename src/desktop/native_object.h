#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include "desktop/bridge.h"
#include "desktop/event_hub.h"

namespace stintra::desktop {

// The object the window's pages see as `native` on their QWebChannel: one generic call that
// forwards to the services registry, one signal for every event the page follows, and `follow`,
// by which the page says which events those are (until it does, and again after each load, it
// gets them all). Calls run on `pool` so a slow operation never stalls the window; the answer
// reaches the page when it is ready.
// Lives on the GUI thread; `bridge`, `hub` and `pool` outlive it.
class NativeObject final : public QObject {
  Q_OBJECT

 public:
  NativeObject(const Bridge& bridge, EventHub& hub, QThreadPool& pool, QObject* parent = nullptr);
  ~NativeObject() override;

  // The result as JSON text, or {"error":"message"}.
  Q_INVOKABLE QFuture<QString> call(const QString& service, const QString& method,
                                    const QString& argsJson);

  // The events the page follows, as a JSON array of names; anything else is ignored.
  Q_INVOKABLE void follow(const QString& namesJson);

  // A new page follows every event until it says otherwise.
  void FollowAll();

  using QObject::event;

 signals:
  void event(const QString& name, const QString& payloadJson);

 private:
  const Bridge& bridge_;
  EventHub& hub_;
  QThreadPool& pool_;
  const EventHub::FollowerId follower_;
};

}  // namespace stintra::desktop
