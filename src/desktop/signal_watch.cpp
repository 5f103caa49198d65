#include "desktop/signal_watch.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace stintra::desktop {

namespace {

// The write end for the handler; a signal handler can reach nothing else.
std::atomic<int> gSignalFd{-1};

void OnSignal(int /*signal*/) {
  const char byte = 1;
  const int fd = gSignalFd.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
}

}  // namespace

SignalWatch::SignalWatch(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  signalled_ = syscalls::posix::UniqueFd(fds[0]);
  notified_ = syscalls::posix::UniqueFd(fds[1]);
  gSignalFd.store(signalled_.get());
  notifier_ = std::make_unique<QSocketNotifier>(notified_.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char byte = 0;
    (void)!::read(notified_.get(), &byte, 1);
    if (onSignal_) onSignal_();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

SignalWatch::~SignalWatch() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  gSignalFd.store(-1);
  notifier_.reset();
}

}  // namespace stintra::desktop
