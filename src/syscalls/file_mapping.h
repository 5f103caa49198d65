#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "syscalls/handle.h"

namespace stintra::syscalls {

// Opens the named shared-memory mapping a simulator publishes, read-only. A name holding a
// zero character cannot be passed to the system and fails before any call is made.
base::Result<Handle> OpenFileMapping(std::string_view name);

// Maps a read-only view of `size` bytes from the start of the mapping; 0 maps all of it.
base::Result<const void*> MapViewOfFile(Handle handle, std::size_t size);

// The size in bytes of the mapped region from `address` to its end.
base::Result<std::size_t> VirtualQueryRegionSize(const void* address);

base::Status CloseHandle(Handle handle);

// `address` is the start of a view returned by MapViewOfFile.
base::Status UnmapViewOfFile(const void* address);

}  // namespace stintra::syscalls
