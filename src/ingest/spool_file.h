#pragma once

// The file operations the lap spool needs beyond syscalls/private_files.h: reading a whole
// file, appending to one durably, and holding a file for one owner at a time.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "syscalls/posix/unique_fd.h"

namespace stintra::ingest {

// The whole content of `path`; "" when the file does not exist.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Writes `bytes` at `end`, the size the caller knows `path` to have (created owner-only when
// missing), and flushes it to disk before returning, so that what was appended survives a crash
// of the process or of the machine. Whatever lies past `end` (left by an earlier failure) is cut
// first, and on any failure the file is cut back to `end`: a short write, a full disk or a failed
// flush never leaves part of a record behind for later records to land after.
base::Status AppendDurablyAt(const std::string& path, std::size_t end, std::string_view bytes);

// Taking a spool's lock while another sender or process holds it.
inline constexpr base::ErrorKind kErrSpoolInUse{"lap spool in use"};

// An exclusive advisory lock on the file `path` (created owner-only when missing), held until
// the object is destroyed or the process ends, however it ends. Taking it fails at once while
// another holder, in this process or another, has it.
class FileLock {
 public:
  static base::Result<FileLock> TryLock(const std::string& path);

 private:
  explicit FileLock(syscalls::posix::UniqueFd fd) : fd_(std::move(fd)) {}
  syscalls::posix::UniqueFd fd_;
};

}  // namespace stintra::ingest
