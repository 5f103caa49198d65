#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::siminstaller {

inline constexpr base::ErrorKind kErrFileNotFound{"file does not exist"};

// Whether `path` is a directory, or a regular file; false also when it cannot be examined.
bool IsDirectory(const std::filesystem::path& path);
bool IsRegularFile(const std::filesystem::path& path);

// The whole content of the file at `path`. A missing file gives an error of kErrFileNotFound;
// a file larger than `maxBytes` is refused, so a stray huge file cannot take the memory.
inline constexpr std::uintmax_t kMaxReadBytes = 16U << 20U;
base::Result<std::string> ReadWholeFile(const std::string& path,
                                        std::uintmax_t maxBytes = kMaxReadBytes);

// Replaces the file `path` with `content` in one step (a reader sees the old or the new file,
// never a part): writes a new file beside it, named after it with a random part and ".tmp",
// created exclusively (never an existing file, never another writer's) with permissions
// rw-r--r-- (the simulator and other tools read it), then renames it over `path`. On failure
// nothing temporary is left behind; the error reads "write <temporary path>: <reason>" or
// "rename <temporary path>: <reason>".
base::Status ReplaceFile(const std::string& path, std::string_view content);

// Keeps `content` as `backupPath` unless a backup is already there: the first backup holds the
// user's original and is never overwritten. Written as ReplaceFile does, so a crash leaves either
// no backup or a whole one.
base::Status KeepFirstBackup(const std::string& backupPath, std::string_view content);

}  // namespace stintra::siminstaller
