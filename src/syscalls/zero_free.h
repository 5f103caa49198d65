#pragma once

#include <string_view>

#include "base/error.h"

namespace stintra::syscalls {

// Names go to the system as zero-terminated strings, where an embedded zero would silently cut
// them short; such a name is refused instead.
base::Status CheckNoZero(std::string_view name);

}  // namespace stintra::syscalls
