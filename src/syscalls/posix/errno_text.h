#pragma once

#include <string>
#include <system_error>

namespace stintra::syscalls::posix {

// The system's text for an errno value (thread-safe, unlike strerror).
inline std::string ErrnoText(int code) {
  return std::generic_category().message(code);
}

}  // namespace stintra::syscalls::posix
