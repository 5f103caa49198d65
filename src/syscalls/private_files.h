#pragma once

// Per-user files that hold settings, keys and caches: readable and writable only by the user,
// in folders only the user may enter, and replaced whole so that a crash never leaves a
// half-written file behind.

#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::syscalls {

// Creates `dir` and every missing parent, each new one with owner-only access (0700 on POSIX).
// Folders that exist already are left as they are.
base::Status CreatePrivateFolders(const std::string& dir);

// Replaces the file `path` with `contents` atomically: writes a temporary file beside it
// (owner-only, 0600), flushes it to disk, renames it over `path` and flushes the folder. A
// reader sees either the old file or the new one, never a part. The folder must exist.
base::Status WritePrivateFileAtomically(const std::string& path, std::string_view contents);

// Creates `path` empty with owner-only access when it does not exist; an existing file is left
// as it is. For files that are then appended to.
base::Status CreatePrivateFile(const std::string& path);

}  // namespace stintra::syscalls
