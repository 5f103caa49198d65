#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace stintra::syscalls {

std::uint32_t CurrentProcessId();

// Full path of this program's executable file.
base::Result<std::string> ExecutablePath();

// Hands the heap's free pages back to the operating system, after a burst of allocations (a
// queue that filled during an outage) has been freed; the allocator would otherwise keep them
// for the process's whole life. Takes a few hundred microseconds: call it after the burst, not
// on a hot path.
void ReleaseFreeHeapMemory();

// Sets the heap up for a process that runs for hours with many threads: large blocks (queues
// that grow during an outage) come straight from the operating system and go straight back
// when freed, and the threads share a few heap arenas instead of fragmenting one each. Call
// once, first thing in main.
void ConfigureHeapForLongRuns();

}  // namespace stintra::syscalls
