#include "syscalls/zero_free.h"

namespace stintra::syscalls {

base::Status CheckNoZero(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid argument: {:?} holds a zero character", name));
  }
  return {};
}

}  // namespace stintra::syscalls
