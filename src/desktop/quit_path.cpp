#include "desktop/quit_path.h"

#include "base/wait_group.h"

namespace stintra::desktop {

void QuitPath::Request() {
  if (quitting_.exchange(true)) return;
  std::lock_guard lock(mu_);
  worker_ = std::thread([this] {
    base::RunThreadBody("quit", [this] {
      for (const auto& stop : stops_) {
        if (stop) stop();
      }
    });
    // The event loop ends even when a stop step failed: quitting never hangs on a fault.
    if (endLoop_) endLoop_();
  });
}

void QuitPath::Join() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

}  // namespace stintra::desktop
