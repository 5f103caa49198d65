#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include "desktop/bridge.h"

namespace stintra::desktop {

// The object the window's pages see as `native` on their QWebChannel: one generic call that
// forwards to the services registry, and one signal for every event. Calls run on `pool` so a
// slow operation never stalls the window; the answer reaches the page when it is ready.
// Lives on the GUI thread; `bridge` and `pool` outlive it.
class NativeObject final : public QObject {
  Q_OBJECT

 public:
  NativeObject(const Bridge& bridge, QThreadPool& pool, QObject* parent = nullptr)
      : QObject(parent), bridge_(bridge), pool_(pool) {}

  // The result as JSON text, or {"error":"message"}.
  Q_INVOKABLE QFuture<QString> call(const QString& service, const QString& method,
                                    const QString& argsJson);

  using QObject::event;

 signals:
  void event(const QString& name, const QString& payloadJson);

 private:
  const Bridge& bridge_;
  QThreadPool& pool_;
};

}  // namespace stintra::desktop
