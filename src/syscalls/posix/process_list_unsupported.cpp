// Systems without /proc offer no process list this program can read.

#include "syscalls/process_list.h"

namespace stintra::syscalls {

base::Result<ProcessesByName> GetProcessesByName(const std::vector<std::string>& /*names*/) {
  return base::Fail(kErrProcessDiscoveryUnsupported);
}

}  // namespace stintra::syscalls
