#include "desktop/native_object.h"

#include <QtConcurrent/QtConcurrentRun>

namespace stintra::desktop {

QFuture<QString> NativeObject::call(const QString& service, const QString& method,
                                    const QString& argsJson) {
  return QtConcurrent::run(&pool_, [&bridge = bridge_, s = service.toStdString(),
                                    m = method.toStdString(), a = argsJson.toStdString()] {
    return QString::fromStdString(bridge.CallText(s, m, a));
  });
}

}  // namespace stintra::desktop
