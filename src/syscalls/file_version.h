#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::syscalls {

// The file version of the fixed part of a file's version resource, as its four parts
// ("2.3.0.1"). A file without a version resource (or a missing file), or a resource without a
// fixed part, gives "" and no error; a resource that cannot be read gives
// "GetFileVersionInfo failed". On Windows the system's version API reads it; elsewhere the
// file's own bytes are read, so a DLL installed under a compatibility layer reports the same.
base::Result<std::string> FileVersion(std::string_view path);

}  // namespace stintra::syscalls
