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

}  // namespace stintra::syscalls
