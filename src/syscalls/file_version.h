#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::syscalls {

// Returned where the platform offers no reader of executable version resources.
inline constexpr base::ErrorKind kErrFileVersionUnsupported{
    "file version information unsupported on this platform"};

// The file version of the fixed part of a file's version resource, as its four parts
// ("2.3.0.1"). A file without a version resource (or a missing file), or a resource without a
// fixed part, gives "" and no error; a resource that cannot be read gives
// "GetFileVersionInfo failed".
base::Result<std::string> FileVersion(std::string_view path);

}  // namespace stintra::syscalls
