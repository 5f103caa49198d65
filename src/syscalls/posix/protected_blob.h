#pragma once

// The format of data protected on POSIX systems:
//
//   "STDP"  version (1 byte, 1)  nonce (12 bytes)  ciphertext  GCM tag (16 bytes)
//
// AES-256-GCM with a fresh random nonce per blob; the magic and the version are authenticated
// along with the ciphertext.

#include <string>
#include <string_view>

#include "base/error.h"
#include "syscalls/posix/secret_key.h"

namespace stintra::syscalls::posix {

base::Result<std::string> SealBlob(const SecretKey& key, std::string_view data);

// Checks that `blob` is in this format before any key is needed.
base::Status CheckBlob(std::string_view blob);

// The data sealed in `blob`; fails without revealing anything when the blob was altered or
// sealed under another key.
base::Result<std::string> OpenBlob(const SecretKey& key, std::string_view blob);

}  // namespace stintra::syscalls::posix
