#pragma once

#include <memory>
#include <string>

#include "agent/log_tail.h"
#include "agent/settings.h"
#include "base/context.h"

namespace stintra::agent {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitAuthRejected = 2;

struct Display {
  // Draw the live view on this terminal; -1 for none.
  int liveViewFd = -1;
  // Where log lines go while the live view owns the terminal; null without a live view.
  std::shared_ptr<LogTail> logTail{};
};

// Runs the pipeline until `ctx` ends, then stops everything it started and waits for it.
// Returns the process's exit status.
int RunAgent(const Settings& settings, const base::Context& ctx, const Display& display);

}  // namespace stintra::agent
