#pragma once

// What the kernel counts of a process's writes, from /proc/<pid>/io, and of its threads'
// wake-ups, from /proc/<pid>/task/*/status.

#include <sys/types.h>

#include <optional>

namespace stintra::bench {

struct ProcIo {
  double writeCalls = 0;    // write(2) and its kin, on files, pipes and terminals (syscw)
  double writtenBytes = 0;  // what those calls were given (wchar)
};

// Nothing when the process is gone or its counters cannot be read.
std::optional<ProcIo> ReadProcIo(pid_t pid);

// How often the process's threads have been put back on a CPU: the context switches of every
// thread it has now, voluntary (it slept and was woken) and involuntary.
std::optional<double> ReadWakeUps(pid_t pid);

}  // namespace stintra::bench
