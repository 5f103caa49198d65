#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

#include "base/error.h"

namespace stintra::desktop {

// One running copy per user: two copies would stream the same simulators twice and compact
// each other's cache. The first copy holds a lock file and listens on a local socket; a later
// copy hands its message (a link, or "show") to the first and ends. Both live in a folder only
// this user can enter: in a shared one such as /tmp another user could create them first, and
// take the sign-in links later copies hand over.
// Lives on the GUI thread.
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Role { kPrimary, kHandedOver };

  // `name` tells users apart ("stintra-desktop-<user>"); `folder` holds the lock file and the
  // socket (PrivateRuntimeFolder(), or a test's own).
  SingleInstance(QString name, QString folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Becomes the primary copy, or hands `message` to the running one.
  base::Result<Role> Acquire(const QString& message);

 signals:
  // A message from a later copy, trimmed.
  void MessageReceived(const QString& message);

 private:
  base::Status Listen();
  void Serve();

  QString name_;
  QString socketPath_;  // the socket's full path: a bare name would land in the shared temp folder
  QString lockPath_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

// The message a later copy sends when it has no link to hand over.
inline constexpr char kShowMessage[] = "show";

// The instance name for the current user; STINTRA_INSTANCE overrides it (tests).
QString DefaultInstanceName();

// The file in `folder` (PrivateRuntimeFolder()) where the copy that holds the loopback
// hand-over port keeps the key it proves itself with (services/hand_over_key.h).
QString HandOverKeyPath(const QString& folder);

// A folder for this session's sockets and locks that only the current user can enter: the
// runtime folder ($XDG_RUNTIME_DIR, which Qt checks is the user's own and 0700), else a folder
// made owner-only in the user's own data folder. An error when neither can be had.
base::Result<QString> PrivateRuntimeFolder();

}  // namespace stintra::desktop
