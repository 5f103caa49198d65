#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "syscalls/posix/unique_fd.h"

namespace stintra::desktop {

// Turns SIGINT and SIGTERM into a call of `onSignal` on the GUI thread, so Ctrl-C and a service
// manager's stop take the same quit path as the tray. One per process; it restores the default
// handlers when destroyed.
class SignalWatch final : public QObject {
  Q_OBJECT

 public:
  explicit SignalWatch(std::function<void()> onSignal, QObject* parent = nullptr);
  ~SignalWatch() override;

 private:
  std::function<void()> onSignal_;
  // The handler writes a byte to `signalled_`; the notifier reads it from `notified_`.
  syscalls::posix::UniqueFd signalled_;
  syscalls::posix::UniqueFd notified_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace stintra::desktop
