#pragma once

#include <string>

#include "base/error.h"

namespace stintra::syscalls {

// The user's roaming configuration folder: %AppData% on Windows; $XDG_CONFIG_HOME, or
// ~/.config, elsewhere. The folder may not exist yet.
base::Result<std::string> UserConfigDir();

// The user's local, machine-bound data folder: %LocalAppData% on Windows; $XDG_CACHE_HOME, or
// ~/.cache, elsewhere. The folder may not exist yet.
base::Result<std::string> UserCacheDir();

// The user's own data that follows the user (keys, tokens): %AppData% on Windows;
// $XDG_DATA_HOME, or ~/.local/share, elsewhere. The folder may not exist yet.
base::Result<std::string> UserDataDir();

}  // namespace stintra::syscalls
