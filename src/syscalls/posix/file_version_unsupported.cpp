// Version resources belong to Windows executables; nothing here reads them.

#include "syscalls/file_version.h"

namespace stintra::syscalls {

base::Result<std::string> FileVersion(std::string_view /*path*/) {
  return base::Fail(kErrFileVersionUnsupported);
}

}  // namespace stintra::syscalls
