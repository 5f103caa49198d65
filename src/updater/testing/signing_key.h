#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace stintra::updater::testing {

// An Ed25519 key pair made at test time, signing the way a release feed does.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Base64 of the raw 32-byte public key.
  std::string PublicKey() const;
  // Base64 of the signature of `message`.
  std::string Sign(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SHA-256 of `data`, upper-case hexadecimal.
std::string Sha256Hex(std::string_view data);

}  // namespace stintra::updater::testing
