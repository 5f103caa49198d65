#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace stintra::syscalls {

// Returned where the platform offers no way to list processes; callers stop looking for them.
inline constexpr base::ErrorKind kErrProcessDiscoveryUnsupported{
    "process discovery unsupported on this platform"};

// Executable name -> IDs of the running processes with that name, in the system's order.
using ProcessesByName = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

// Lists the running processes whose executable name equals one of `names` exactly
// (case-sensitive). Names with no running process are absent from the result. Safe to call
// from several threads at once.
base::Result<ProcessesByName> GetProcessesByName(const std::vector<std::string>& names);

}  // namespace stintra::syscalls
