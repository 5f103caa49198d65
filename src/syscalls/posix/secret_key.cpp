#include "syscalls/posix/secret_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

namespace stintra::syscalls::posix {

base::Result<SecretKey> SecretKey::Random() {
  SecretKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(kSize)) != 1) {
    return base::Fail(
        base::Errorf("no secure random bytes (OpenSSL error {:#x})", ERR_get_error()));
  }
  return key;
}

std::optional<SecretKey> SecretKey::FromBytes(std::span<const std::byte> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  SecretKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), kSize);
  return key;
}

SecretKey::~SecretKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace stintra::syscalls::posix
