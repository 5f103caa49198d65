#pragma once

#include <cstdint>

namespace stintra::syscalls {

// An operating-system handle, held as a pointer-sized unsigned integer. 0 is never a valid
// handle, so it marks "nothing open".
using Handle = std::uintptr_t;

}  // namespace stintra::syscalls
