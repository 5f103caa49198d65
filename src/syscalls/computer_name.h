#pragma once

#include <string>

#include "base/error.h"

namespace stintra::syscalls {

// This computer's host name (the DNS host name on Windows).
base::Result<std::string> ComputerName();

}  // namespace stintra::syscalls
