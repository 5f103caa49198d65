#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace stintra::syscalls {

std::uint32_t CurrentProcessId();

// Full path of this program's executable file.
base::Result<std::string> ExecutablePath();

}  // namespace stintra::syscalls
