#pragma once

#include "base/error.h"
#include "syscalls/posix/secret_key.h"

namespace stintra::syscalls::posix {

// The Secret Service could not be reached or would not keep the key; another store may.
inline constexpr base::ErrorKind kErrSecretServiceUnavailable{"Secret Service unavailable"};

// The data-protection key that the user's Secret Service keeps, stored there on first use.
base::Result<SecretKey> SecretServiceKey();

}  // namespace stintra::syscalls::posix
