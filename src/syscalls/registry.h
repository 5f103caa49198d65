#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "syscalls/handle.h"

namespace stintra::syscalls {

// Returned where the platform has no registry.
inline constexpr base::ErrorKind kErrRegistryUnsupported{"registry unsupported on this platform"};

// A key under HKEY_CURRENT_USER opened for reading; closed on destruction. Failures carry the
// system's text alone, for the caller to put in context ("open Steam registry key: %w").
class UserRegistryKey {
 public:
  // `path` below HKEY_CURRENT_USER, separated by backslashes: "Software\\Valve\\Steam".
  static base::Result<UserRegistryKey> Open(std::string_view path);

  UserRegistryKey(UserRegistryKey&& other) noexcept;
  UserRegistryKey& operator=(UserRegistryKey&& other) noexcept;
  UserRegistryKey(const UserRegistryKey&) = delete;
  UserRegistryKey& operator=(const UserRegistryKey&) = delete;
  ~UserRegistryKey();

  // The string value `name` (REG_SZ, or REG_EXPAND_SZ left unexpanded).
  base::Result<std::string> ReadString(std::string_view name) const;

 private:
  explicit UserRegistryKey(Handle key) : key_(key) {}

  Handle key_ = 0;
};

// Sets the string value `name` of the key `path` under HKEY_CURRENT_USER, creating the key.
base::Status WriteUserRegistryString(std::string_view path, std::string_view name,
                                     std::string_view value);

// Deletes the key `path` under HKEY_CURRENT_USER with everything below it; a missing key is
// not an error.
base::Status DeleteUserRegistryKey(std::string_view path);

}  // namespace stintra::syscalls
