#pragma once

// Reads the version resource of a Windows executable image (PE32 or PE32+) from its bytes, so
// that a machine without the Windows version API reports the same file version for a DLL
// installed under a Windows compatibility layer.

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"

namespace stintra::syscalls::posix {

// The file version of the fixed part of the image's version resource ("2.3.0.1"). Bytes that
// are not a PE image, or an image without a version resource or without its fixed part, give
// "" and no error. A version resource that lies outside the image or is cut short gives
// "GetFileVersionInfo failed" with the reason as its cause.
base::Result<std::string> FileVersionOfImage(std::span<const std::byte> image);

}  // namespace stintra::syscalls::posix
