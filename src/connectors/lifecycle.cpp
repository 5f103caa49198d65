#include "connectors/lifecycle.h"

#include <utility>

#include "base/wait_group.h"

namespace stintra::connectors {

Lifecycle::~Lifecycle() {
  std::thread watcher;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    period_cancel_();  // wakes the watcher, which runs the stop step
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) watcher.join();
}

bool Lifecycle::Initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

base::Status Lifecycle::Go(const base::Context& ctx, LoopFn loop) {
  std::lock_guard lock(mu_);
  if (closing_) return base::Fail("connector closed");
  if (!initialized_) {
    // The previous period's watcher is past its last use of mu_.
    if (watcher_.joinable()) watcher_.join();
    if (auto opened = open_(ctx); !opened) return opened;
    auto [period, cancel] = base::WithCancel(ctx);
    period_cancel_ = cancel;
    initialized_ = true;
    watcher_ = std::thread([this, periodCtx = std::move(period)] {
      base::RunThreadBody("connector watcher", [&] { Watch(periodCtx); });
    });
  }
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  loops_.push_back(
      Loop{cancel, std::thread([loop = std::move(loop), loopCtx = std::move(loop_ctx)] {
             base::RunThreadBody("connector loop", [&] { loop(loopCtx); });
           })});
  return {};
}

void Lifecycle::Watch(const base::Context& period) {
  period.Wait();
  std::lock_guard lock(mu_);
  for (Loop& l : loops_) {
    l.cancel();
  }
  for (Loop& l : loops_) {
    l.thread.join();
  }
  loops_.clear();
  close_();
  initialized_ = false;
}

}  // namespace stintra::connectors
