#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace stintra::syscalls {

// Full path of the executable image of the process `pid`. When the process cannot be opened
// for a limited query (it has gone, or is not ours to look at) the error is the system's text;
// when its image name cannot be read, "QueryFullProcessImageNameW: %w".
base::Result<std::string> ProcessImagePath(std::uint32_t pid);

}  // namespace stintra::syscalls
