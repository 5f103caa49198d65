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
// copy hands its message (a link, or "show") to the first and ends.
// Lives on the GUI thread.
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Role { kPrimary, kHandedOver };

  // `name` tells users apart ("stintra-desktop-<user>").
  explicit SingleInstance(QString name, QObject* parent = nullptr);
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
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

// The message a later copy sends when it has no link to hand over.
inline constexpr char kShowMessage[] = "show";

// The instance name for the current user; STINTRA_INSTANCE overrides it (tests).
QString DefaultInstanceName();

}  // namespace stintra::desktop
