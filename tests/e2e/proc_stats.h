#pragma once

// What the kernel says about a running process: CPU time, memory and threads.

#include <sys/types.h>

#include <optional>

namespace stintra::e2e {

struct ProcStats {
  double cpuSeconds = 0;  // user + system, of every thread the process ever had
  long rssKb = 0;         // resident now
  long peakRssKb = 0;     // the most it was ever resident
  int threads = 0;
};

// Nothing when the process is gone.
std::optional<ProcStats> ReadProcStats(pid_t pid);

}  // namespace stintra::e2e
