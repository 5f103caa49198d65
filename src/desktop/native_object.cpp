#include "desktop/native_object.h"

#include <QtConcurrent/QtConcurrentRun>

namespace stintra::desktop {

NativeObject::NativeObject(const Bridge& bridge, EventHub& hub, QThreadPool& pool, QObject* parent)
    : QObject(parent), bridge_(bridge), hub_(hub), pool_(pool), follower_(hub.AddFollower()) {
  connect(&hub_, &EventHub::Delivered, this, [this](const QString& name, const QString& payload) {
    if (hub_.Follows(follower_, name.toStdString())) emit event(name, payload);
  });
}

NativeObject::~NativeObject() {
  hub_.RemoveFollower(follower_);
}

QFuture<QString> NativeObject::call(const QString& service, const QString& method,
                                    const QString& argsJson) {
  return QtConcurrent::run(&pool_, [&bridge = bridge_, s = service.toStdString(),
                                    m = method.toStdString(), a = argsJson.toStdString()] {
    return QString::fromStdString(bridge.CallText(s, m, a));
  });
}

void NativeObject::follow(const QString& namesJson) {
  const auto names = nlohmann::json::parse(namesJson.toStdString(), nullptr,
                                           /*allow_exceptions=*/false);
  if (auto followed = ReadFollowedNames(names)) hub_.Follow(follower_, std::move(followed));
}

void NativeObject::FollowAll() {
  hub_.Follow(follower_, std::nullopt);
}

}  // namespace stintra::desktop
