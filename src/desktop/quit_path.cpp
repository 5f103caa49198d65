#include "desktop/quit_path.h"

namespace stintra::desktop {

void QuitPath::Request() {
  if (quitting_.exchange(true)) return;
  std::lock_guard lock(mu_);
  worker_ = std::thread([this] {
    for (const auto& stop : stops_) {
      if (stop) stop();
    }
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
