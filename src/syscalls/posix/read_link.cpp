#include "syscalls/posix/read_link.h"

#include <unistd.h>

#include <cerrno>

namespace stintra::syscalls::posix {

std::expected<std::string, int> ReadLinkAt(int dir_fd, const char* path) {
  // readlink does not say how long the target is, only that it filled the buffer.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, path, target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace stintra::syscalls::posix
