#pragma once

#include <string>

#include "base/error.h"
#include "syscalls/posix/secret_key.h"

namespace stintra::syscalls::posix {

// The key kept in the file `path`. A missing file is created with a new key, readable and
// writable only by the user, in folders only the user may enter; when several processes
// create it at once, all of them end up with the one that was written first.
base::Result<SecretKey> KeyFileKey(const std::string& path);

}  // namespace stintra::syscalls::posix
