#include "desktop/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "base/log.h"

namespace stintra::desktop {

using base::Fail;

namespace {

constexpr int kHandOverMs = 2000;
constexpr qint64 kMaxMessageBytes = 4096;

// Sends `message` and waits for the primary's "ok".
base::Status HandOver(const QString& socketPath, const QString& message) {
  QDeadlineTimer deadline(kHandOverMs);
  QLocalSocket socket;
  // The primary may hold the lock but not listen yet: try again until the deadline.
  for (;;) {
    socket.connectToServer(socketPath);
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

QString HandOverKeyPath(const QString& folder) {
  return QDir(folder).filePath(QStringLiteral("stintra-link-hand-over.key"));
}

base::Result<QString> PrivateRuntimeFolder() {
  if (auto runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
      !runtime.isEmpty()) {
    return runtime;
  }
  // No usable runtime folder (unset, or owned by someone else): one of the user's own.
  const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (home.isEmpty()) return Fail("no private folder for the single-instance lock");
  const QString folder = QDir(home).filePath(QStringLiteral("stintra/run"));
  if (!QDir().mkpath(folder) ||
      !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
    return Fail(
        fmt::format("single-instance folder {}: cannot be made private", folder.toStdString()));
  }
  return folder;
}

SingleInstance::SingleInstance(QString name, QString folder, QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      socketPath_(QDir(folder).filePath(name_)),
      lockPath_(QDir(folder).filePath(name_ + QStringLiteral(".lock"))) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::Serve);
}

SingleInstance::~SingleInstance() {
  server_.close();
}

base::Result<SingleInstance::Role> SingleInstance::Acquire(const QString& message) {
  lock_ = std::make_unique<QLockFile>(lockPath_);
  lock_->setStaleLockTime(0);  // stale only when its process is gone
  if (lock_->tryLock(0)) {
    if (auto listening = Listen(); !listening) return Fail(listening.error());
    return Role::kPrimary;
  }
  if (lock_->error() != QLockFile::LockFailedError) {
    return Fail(
        fmt::format("single-instance lock {}: cannot be created", lock_->fileName().toStdString()));
  }
  if (auto handed = HandOver(socketPath_, message); !handed) return Fail(handed.error());
  return Role::kHandedOver;
}

base::Status SingleInstance::Listen() {
  // We hold the lock, so a socket left behind belongs to a copy that is gone.
  QLocalServer::removeServer(socketPath_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socketPath_)) {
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
