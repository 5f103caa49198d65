#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::siminstaller {

inline constexpr base::ErrorKind kErrFileNotFound{"file does not exist"};

// The whole content of the file at `path`. A missing file gives an error of kErrFileNotFound;
// a file larger than `maxBytes` is refused, so a stray huge file cannot take the memory.
inline constexpr std::uintmax_t kMaxReadBytes = 16U << 20U;
base::Result<std::string> ReadWholeFile(const std::string& path,
                                        std::uintmax_t maxBytes = kMaxReadBytes);

// Writes `content` to a new file beside `path`, named after it with a random part and ".tmp",
// created exclusively (never an existing file, never another writer's) with permissions
// rw-r--r--, and returns its path. On failure nothing is left behind and the error reads
// "write <temporary path>: <reason>".
base::Result<std::string> WriteTempBeside(const std::string& path, std::string_view content);

// Moves `from` over `to` in one step (the reader sees the old or the new file, never a part);
// on failure removes `from` and gives "rename <from>: <reason>".
base::Status ReplaceWith(const std::string& from, const std::string& to);

// Keeps `content` as `backupPath` unless a backup is already there: the first backup holds the
// user's original and is never overwritten. Written through a temporary file, so a crash leaves
// either no backup or a whole one.
base::Status KeepFirstBackup(const std::string& backupPath, std::string_view content);

}  // namespace stintra::siminstaller
