#include "ingest/spool_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "syscalls/posix/unique_fd.h"

namespace stintra::ingest {
namespace {

base::Error SystemError(std::string_view what, const std::string& path, int code) {
  return base::Errorf("{} {}: {}", what, path, std::system_category().message(code));
}

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path) {
  const syscalls::posix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return base::Fail(SystemError("open", path, errno));
  }
  std::string contents;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(SystemError("read", path, errno));
    if (got == 0) return contents;
    contents.append(chunk, static_cast<std::size_t>(got));
  }
}

base::Status AppendDurablyAt(const std::string& path, std::size_t end, std::string_view bytes) {
  const syscalls::posix::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(SystemError("open", path, errno));
  const auto endOffset = static_cast<off_t>(end);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Fail(SystemError("stat", path, errno));
  if (st.st_size != endOffset && ftruncate(fd.get(), endOffset) != 0) {
    return base::Fail(SystemError("truncate", path, errno));
  }
  const auto failed = [&](std::string_view what, int code) {
    // Keep the file at the size its owner knows; when even that fails, the owner's next append
    // cuts it again.
    (void)ftruncate(fd.get(), endOffset);
    return base::Fail(SystemError(what, path, code));
  };
  off_t at = endOffset;
  while (!bytes.empty()) {
    const ssize_t put = pwrite(fd.get(), bytes.data(), bytes.size(), at);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return failed("write", errno);
    bytes.remove_prefix(static_cast<std::size_t>(put));
    at += put;
  }
  if (fsync(fd.get()) != 0) return failed("flush", errno);
  return {};
}

base::Result<FileLock> FileLock::TryLock(const std::string& path) {
  syscalls::posix::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(SystemError("open", path, errno));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return base::Fail(
          base::Error::Of(kErrSpoolInUse, fmt::format("{} is in use by another sender", path)));
    return base::Fail(SystemError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace stintra::ingest
