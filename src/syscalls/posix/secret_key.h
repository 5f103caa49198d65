#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "base/error.h"

namespace stintra::syscalls::posix {

// A 256-bit data-protection key; its bytes are wiped when it goes away.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // A new key from the system's secure random source.
  static base::Result<SecretKey> Random();
  // The key held in `bytes`, or nothing when they are not exactly a key long.
  static std::optional<SecretKey> FromBytes(std::span<const std::byte> bytes);

  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  std::span<const unsigned char, kSize> Bytes() const { return bytes_; }

 private:
  SecretKey() = default;

  std::array<unsigned char, kSize> bytes_{};
};

}  // namespace stintra::syscalls::posix
