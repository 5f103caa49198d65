#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace stintra::connectors {

// The open period of a shared-memory connector: the start step run once even when two first
// calls meet, one thread per listen loop, and the stop step when the context that started the
// period ends — every loop of the period is ended and joined before the source is closed, so a
// loop never reads memory that was unmapped under it. A later call starts a new period.
// Destruction ends the open period the same way; no thread outlives this object.
class Lifecycle {
 public:
  using OpenFn = std::function<base::Status(const base::Context&)>;
  using CloseFn = std::function<void()>;
  using LoopFn = std::function<void(const base::Context&)>;

  Lifecycle(OpenFn open, CloseFn close) : open_(std::move(open)), close_(std::move(close)) {}
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Runs the start step unless the period is open, then starts `loop` on a thread of its own.
  // The loop's context ends with `ctx` or with the period, whichever comes first. An error of
  // the start step is returned as it is and nothing runs.
  base::Status Go(const base::Context& ctx, LoopFn loop);

  // True while a period is open.
  bool Initialized() const;

 private:
  struct Loop {
    base::CancelFunc cancel;
    std::thread thread;
  };

  void Watch(const base::Context& period);

  OpenFn open_;
  CloseFn close_;
  mutable std::mutex mu_;  // the start and stop steps; guards everything below
  bool initialized_ = false;
  bool closing_ = false;
  std::vector<Loop> loops_;  // of the open period
  base::CancelFunc period_cancel_;
  // Runs the stop step. Its last act under mu_ is clearing initialized_, so a start step that
  // finds the period closed may join it while holding mu_.
  std::thread watcher_;
};

}  // namespace stintra::connectors
