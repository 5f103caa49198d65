#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "services/shell.h"

namespace stintra::desktop {

// The application's one way out, for the tray's Quit, an update's apply and the end of the
// event loop alike: raise the quitting flag, run the stop steps in order (stop streaming so the
// lap queue flushes, stop the updater) on a thread of their own so the GUI thread never waits on
// them, then end the event loop.
// Threads: Request may come from any thread; `mu_` guards `worker_`; the flag is atomic.
class QuitPath final : public services::Lifecycle {
 public:
  // `endLoop` must be safe to call from any thread (it posts the quit to the event loop).
  QuitPath(std::vector<std::function<void()>> stops, std::function<void()> endLoop)
      : stops_(std::move(stops)), endLoop_(std::move(endLoop)) {}
  ~QuitPath() override { Join(); }
  QuitPath(const QuitPath&) = delete;
  QuitPath& operator=(const QuitPath&) = delete;

  // Starts quitting; later calls do nothing.
  void Request();
  void Quit() override { Request(); }

  // Set from the first Request on: a closing window then closes instead of hiding.
  bool Quitting() const { return quitting_.load(); }

  // Waits for the stop steps (after the event loop has ended).
  void Join();

 private:
  std::vector<std::function<void()>> stops_;
  std::function<void()> endLoop_;
  std::atomic<bool> quitting_{false};
  std::mutex mu_;
  std::thread worker_;
};

}  // namespace stintra::desktop
