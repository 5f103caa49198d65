#include "desktop/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include "base/log.h"

namespace stintra::desktop {

using base::Fail;

namespace {

constexpr int kHandOverMs = 2000;
constexpr qint64 kMaxMessageBytes = 4096;

// Sends `message` and waits for the primary's "ok".
base::Status HandOver(const QString& name, const QString& message) {
  QDeadlineTimer deadline(kHandOverMs);
  QLocalSocket socket;
  // The primary may hold the lock but not listen yet: try again until the deadline.
  for (;;) {
    socket.connectToServer(name);
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) break;
    if (deadline.hasExpired()) {
      return Fail(fmt::format("another copy is running but does not answer: {}",
                              socket.errorString().toStdString()));
    }
    QThread::msleep(50);
  }
  socket.write(message.toUtf8() + '\n');
  if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
    return Fail(
        fmt::format("hand over to the running copy: {}", socket.errorString().toStdString()));
  }
  socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
  return {};
}

}  // namespace

QString DefaultInstanceName() {
  if (auto name = qEnvironmentVariable("STINTRA_INSTANCE"); !name.isEmpty()) return name;
  auto user =
      qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME", QStringLiteral("user")));
  return QStringLiteral("stintra-desktop-") + user;
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::Serve);
}

SingleInstance::~SingleInstance() {
  server_.close();
}

base::Result<SingleInstance::Role> SingleInstance::Acquire(const QString& message) {
  lock_ = std::make_unique<QLockFile>(QDir::temp().filePath(name_ + QStringLiteral(".lock")));
  lock_->setStaleLockTime(0);  // stale only when its process is gone
  if (lock_->tryLock(0)) {
    if (auto listening = Listen(); !listening) return Fail(listening.error());
    return Role::kPrimary;
  }
  if (lock_->error() != QLockFile::LockFailedError) {
    return Fail(
        fmt::format("single-instance lock {}: cannot be created", lock_->fileName().toStdString()));
  }
  if (auto handed = HandOver(name_, message); !handed) return Fail(handed.error());
  return Role::kHandedOver;
}

base::Status SingleInstance::Listen() {
  // We hold the lock, so a socket left behind belongs to a copy that is gone.
  QLocalServer::removeServer(name_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(name_)) {
    return Fail(fmt::format("single-instance socket: {}", server_.errorString().toStdString()));
  }
  return {};
}

void SingleInstance::Serve() {
  while (auto* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    socket->setReadBufferSize(kMaxMessageBytes);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine() && socket->bytesAvailable() < kMaxMessageBytes) return;
      const auto line = QString::fromUtf8(socket->readLine(kMaxMessageBytes)).trimmed();
      socket->write("ok\n");
      socket->disconnectFromServer();
      if (!line.isEmpty()) emit MessageReceived(line);
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  }
}

}  // namespace stintra::desktop
