#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::updater {

// A running SHA-256 over data that arrives in pieces (a package as it downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  base::Status Update(std::string_view data);
  // The digest in upper-case hexadecimal; the object is spent afterwards.
  base::Result<std::string> FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SHA-256 of a whole file, upper-case hexadecimal.
base::Result<std::string> FileSha256(const std::string& path);

// What a feed signs for one package: Ed25519 over the text "<version>\n<SHA-256 in upper-case
// hexadecimal>", so a signature vouches for these exact bytes as this exact version and cannot be
// replayed to pass an older package off as a newer one.
std::string SignedPackageMessage(std::string_view version, std::string_view sha256Hex);

// Checks a base64 Ed25519 `signature` of `message` against a base64 raw 32-byte `publicKey`.
base::Status VerifyEd25519(std::string_view publicKey, std::string_view message,
                           std::string_view signature);

std::string ToUpper(std::string_view text);

}  // namespace stintra::updater
