#pragma once

#include <cstdint>
#include <string>

namespace stintra::syscalls::win32 {

// The system's message for a Windows error code (GetLastError), without the trailing line
// break.
std::string SystemErrorText(std::uint32_t code);

}  // namespace stintra::syscalls::win32
