/*
 * Reads the host name with gethostname into a zeroed buffer of HOST_NAME_MAX + 1 bytes and fails
 * with the errno text.
 */
#include "syscalls/computer_name.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "syscalls/posix/errno_text.h"

namespace stintra::syscalls {

base::Result<std::string> ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less keeps the last byte zero, so strnlen stops even on a truncated name.
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return base::Fail(base::Errorf("gethostname failed ({})", posix::ErrnoText(errno)));
  }
  return std::string(name, strnlen(name, sizeof(name)));
}

}  // namespace stintra::syscalls
