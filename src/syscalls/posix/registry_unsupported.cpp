// There is no registry here; every operation says so, recognisably.

#include "syscalls/registry.h"

namespace stintra::syscalls {

base::Result<UserRegistryKey> UserRegistryKey::Open(std::string_view /*path*/) {
  return base::Fail(kErrRegistryUnsupported);
}

UserRegistryKey::UserRegistryKey(UserRegistryKey&& other) noexcept : key_(other.key_) {}

UserRegistryKey& UserRegistryKey::operator=(UserRegistryKey&& other) noexcept {
  key_ = other.key_;
  return *this;
}

UserRegistryKey::~UserRegistryKey() = default;

base::Result<std::string> UserRegistryKey::ReadString(std::string_view /*name*/) const {
  return base::Fail(kErrRegistryUnsupported);
}

base::Status WriteUserRegistryString(std::string_view /*path*/, std::string_view /*name*/,
                                     std::string_view /*value*/) {
  return base::Fail(kErrRegistryUnsupported);
}

base::Status DeleteUserRegistryKey(std::string_view /*path*/) {
  return base::Fail(kErrRegistryUnsupported);
}

}  // namespace stintra::syscalls
