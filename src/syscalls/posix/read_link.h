#pragma once

#include <expected>
#include <string>

namespace stintra::syscalls::posix {

// The target of the symbolic link `path` (relative to the directory `dir_fd`, or AT_FDCWD),
// however long it is; the errno value on failure.
std::expected<std::string, int> ReadLinkAt(int dir_fd, const char* path);

}  // namespace stintra::syscalls::posix
